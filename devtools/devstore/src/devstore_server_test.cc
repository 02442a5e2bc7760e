// The devstore over real gRPC on loopback: the seeded fixture, device filters, the device and
// configuration life cycle, file streaming, failures and persistence across restarts.
#include "devstore_server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "tarvex/reconfig/v1/reconfig_service.grpc.pb.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace tarvex::devstore {
namespace {

namespace store = tarvex::store::v1;
namespace reconfig = tarvex::reconfig::v1;
using Store = store::Store;
using Reconfig = reconfig::Reconfig;

// The fixture path comes from the build through the TARVEX_DEVSTORE_FIXTURE macro; the file-size
// and content checks below find "fixture-files/" in the directory that holds it.
constexpr const char* kFixturePath = TARVEX_DEVSTORE_FIXTURE;
// The service id the quota lookup filters on, used as it stands; the first test asserts that the
// seeded fixture holds exactly one instance of it owned by "dev-user".
constexpr std::string_view kSystemsManagement = "c0fmuk2btmiltagla5d0";

// Response, Stub and Request are deduced from the member-function pointer, so a call site needs no
// template arguments: call(*store, &Store::Stub::FindDevice, request) yields a pair of Status and
// FindDeviceResponse.
template <typename Response, typename Stub, typename Request>
std::pair<grpc::Status, Response> call(Stub& stub,
                                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                                       const Request& request) {
  // A fresh ClientContext for every call, because gRPC does not allow one to be reused; the 10
  // second deadline makes a hung server fail the test instead of blocking it.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  Response response;
  // The response is returned even when the status is an error, so callers must check the status
  // before trusting the message.
  grpc::Status status = (stub.*method)(&context, request, &response);
  return {status, std::move(response)};
}

// A running devstore and clients of both services.
class Devstore {
 public:
  // Both ports are 0, so the system picks free ports and tests never collide on fixed ones; the
  // clients then connect through the addresses read back from the running server, which carry the
  // bound ports.
  Devstore(std::shared_ptr<StoreDatabase> database, std::size_t chunk_size = 65536) {
    auto server = DevStoreServer::start(database, {.store_port = 0, .reconfig_port = 0, .chunk_size = chunk_size});
    EXPECT_TRUE(server.ok()) << server.status().error_message();
    server_ = std::move(*server);
    // One channel per service, because Store and Reconfig listen on separate ports.
    store = Store::NewStub(grpc::CreateChannel(server_->store_address(), grpc::InsecureChannelCredentials()));
    reconfig = Reconfig::NewStub(grpc::CreateChannel(server_->reconfig_address(), grpc::InsecureChannelCredentials()));
  }

  std::unique_ptr<Store::Stub> store;
  std::unique_ptr<Reconfig::Stub> reconfig;

  // Like the other helpers, this records a failed status as a nonfatal failure and returns the
  // default message, so the caller's next check fails on empty fields instead of the test stopping
  // here.
  store::Device find_device(const std::string& id) {
    store::FindDeviceRequest request;
    request.set_id(id);
    auto [status, response] = call(*store, &Store::Stub::FindDevice, request);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.device();
  }

  // The server assigns the id, so callers must take it from the returned device;
  // CreatedDeviceIsFoundUpdatedAndLocated shows that an id set by the client is ignored.
  store::Device create_device(store::Device device) {
    store::CreateDeviceRequest request;
    *request.mutable_device() = std::move(device);
    auto [status, response] = call(*store, &Store::Stub::CreateDevice, request);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.device();
  }

  // Keeps the order the server lists the devices in, so tests comparing whole vectors also check
  // that order.
  std::vector<std::string> find_device_ids(const store::FindDevicesRequest& request) {
    auto [status, response] = call(*store, &Store::Stub::FindDevices, request);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> ids;
    for (const auto& device : response.devices()) ids.push_back(device.id());
    return ids;
  }

  // The chunks of a download, or its failure.
  std::pair<grpc::Status, std::vector<std::string>> download(const std::string& id) {
    // A streaming call gets its own context and deadline. Read returns false both at the end of
    // the stream and on failure, and only Finish tells the two apart; any chunks read before a
    // failure are still returned.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    store::StreamDownloadedFileRequest request;
    request.set_id(id);
    auto reader = store->StreamDownloadedFile(&context, request);
    std::vector<std::string> chunks;
    store::StreamDownloadedFileResponse chunk;
    while (reader->Read(&chunk)) chunks.push_back(chunk.chunk());
    return {reader->Finish(), chunks};
  }

 private:
  std::unique_ptr<DevStoreServer> server_;
};

// Dereferences the result even after a failed open, so a bad path shows up first as the nonfatal
// failure recorded above.
std::shared_ptr<StoreDatabase> open_database(const std::string& path) {
  auto database = StoreDatabase::open(path);
  EXPECT_TRUE(database.ok()) << database.status().error_message();
  return std::move(*database);
}

std::shared_ptr<StoreDatabase> seeded_memory_database() {
  // ":memory:" gives a throwaway database for a single Devstore; the persistence test passes a
  // file path instead.
  auto database = open_database(":memory:");
  auto seeded = seed_if_empty(*database, kFixturePath);
  // A fresh in-memory database is always empty, so seed_if_empty must report that it seeded; a
  // false result counts as a failure here too.
  EXPECT_TRUE(seeded.ok() && *seeded) << seeded.status().error_message();
  return database;
}

// Reads the file in binary mode so the comparison with the downloaded chunks is byte for byte; a
// missing file reads as an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// gtest builds a new fixture for each test, so every test gets its own server over a freshly
// seeded database, and devices created in one test never show up in another.
class SeededDevstore : public ::testing::Test {
 protected:
  Devstore devstore{seeded_memory_database()};
};

// The chain the agent server walks for a registration: the quota, then the device's location.
TEST_F(SeededDevstore, FixtureAnswersTheQuotaAndLocationLookups) {
  // Filtering by service and owner must leave exactly one instance, whose plan_id leads to the
  // plan that holds the device quota.
  store::FindServiceInstancesRequest instances;
  instances.mutable_filter()->set_service_id(std::string(kSystemsManagement));
  instances.mutable_filter()->set_owner_account_id("dev-user");
  auto [instances_status, found_instances] = call(*devstore.store, &Store::Stub::FindServiceInstances, instances);
  ASSERT_TRUE(instances_status.ok()) << instances_status.error_message();
  ASSERT_EQ(found_instances.service_instances_size(), 1);

  store::FindPlanRequest plan;
  plan.set_id(found_instances.service_instances(0).plan_id());
  auto [plan_status, found_plan] = call(*devstore.store, &Store::Stub::FindPlan, plan);
  ASSERT_TRUE(plan_status.ok()) << plan_status.error_message();
  // The metadata is compared as exact text, so spacing in the fixture's JSON matters.
  EXPECT_EQ(found_plan.plan().metadata_json(), R"({"maxDevices": 1000})");

  // "dev-fixture-2" is owned by a team, so locating it resolves its chassis, the chassis' facility
  // and the team, with the team members in stored order.
  store::LocateDeviceRequest locate;
  locate.set_id("dev-fixture-2");
  auto [locate_status, located] = call(*devstore.store, &Store::Stub::LocateDevice, locate);
  ASSERT_TRUE(locate_status.ok()) << locate_status.error_message();
  EXPECT_EQ(located.device().id(), "dev-fixture-2");
  EXPECT_EQ(located.chassis().id(), "ch-dev-sled");
  EXPECT_EQ(located.facility().id(), "fac-dev-lab");
  EXPECT_EQ(located.team().owner_account_id(), "dev-team-owner");
  EXPECT_EQ(
      std::vector<std::string>(located.team().member_account_ids().begin(), located.team().member_account_ids().end()),
      (std::vector<std::string>{"dev-user", "dev-user-2"}));

  // The sled's chassis record names a rack as its parent, so chassis records nest above the
  // device.
  store::FindChassisRequest chassis;
  chassis.set_id("ch-dev-sled");
  auto [chassis_status, found_chassis] = call(*devstore.store, &Store::Stub::FindChassis, chassis);
  ASSERT_TRUE(chassis_status.ok()) << chassis_status.error_message();
  EXPECT_EQ(found_chassis.chassis().parent_chassis_id(), "ch-dev-rack");

  // A device owned by an account has no team, and the file sizes come from the bytes.
  locate.set_id("dev-fixture-1");
  auto [own_status, own] = call(*devstore.store, &Store::Stub::LocateDevice, locate);
  ASSERT_TRUE(own_status.ok()) << own_status.error_message();
  EXPECT_FALSE(own.has_team());
  EXPECT_TRUE(own.has_chassis());

  // The stored size must equal the size of the file on disk.
  store::FindFileInfoRequest file;
  file.set_id("file-fan-curves-csv");
  auto [file_status, found_file] = call(*devstore.store, &Store::Stub::FindFileInfo, file);
  ASSERT_TRUE(file_status.ok()) << file_status.error_message();
  EXPECT_EQ(
      found_file.file_info().size(),
      std::filesystem::file_size(std::filesystem::path(kFixturePath).parent_path() / "fixture-files/fan_curves.csv"));
}

// A filter field counts only when it is present. An unset service id matches everything, while one
// set to "" matches nothing; deleted=false keeps the fixture's single live instance.
TEST_F(SeededDevstore, ServiceInstanceFilterKeepsPresence) {
  struct Case {
    std::string name;
    store::ServiceInstanceFilter filter;
    int expected;
  };
  store::ServiceInstanceFilter other_owner, not_deleted, deleted, empty_service;
  other_owner.set_owner_account_id("dev-user-2");
  not_deleted.set_deleted(false);
  deleted.set_deleted(true);
  empty_service.set_service_id("");
  // Each expected count is out of the single fixture instance, which is owned by "dev-user" and
  // not deleted.
  for (const auto& c : std::vector<Case>{{"empty filter", {}, 1},
                                         {"other owner", other_owner, 0},
                                         {"deleted=false", not_deleted, 1},
                                         {"deleted=true", deleted, 0},
                                         {"empty service id", empty_service, 0}}) {
    store::FindServiceInstancesRequest request;
    *request.mutable_filter() = c.filter;
    auto [status, response] = call(*devstore.store, &Store::Stub::FindServiceInstances, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.service_instances_size(), c.expected) << c.name;
  }
}

// Each case goes through a different index of the database before the whole filter applies.
TEST_F(SeededDevstore, FindDevicesSelectsByPresentFieldsInCreationOrder) {
  // The agent id is set explicitly to "" so that a present-but-empty filter has exactly one device
  // to match.
  store::Device empty_agent;
  empty_agent.set_agent_id("");
  empty_agent.set_owner_account_id("dev-user");
  const std::string empty_agent_id = devstore.create_device(empty_agent).id();
  // This device's MAC lives only in the per-interface map, and its creator differs from its owner,
  // for the creator-or-owner cases.
  store::Device with_mac;
  with_mac.set_agent_id("agent-b");
  with_mac.set_owner_account_id("dev-user-2");
  with_mac.set_created_by_account_id("dev-user");
  (*with_mac.mutable_mac_addr_by_interface())["eth1"] = "0a:1b:2c:3d:4e:5f";
  const std::string with_mac_id = devstore.create_device(with_mac).id();
  ASSERT_NE(empty_agent_id, with_mac_id);

  struct Case {
    std::string name;
    std::function<void(store::DeviceFilter*)> set;
    std::vector<std::string> expected;
  };
  // Expected ids are in creation order: the two fixture devices first, then empty_agent_id and
  // with_mac_id.
  const std::vector<Case> cases = {
      {"empty filter", [](auto*) {}, {"dev-fixture-1", "dev-fixture-2", empty_agent_id, with_mac_id}},
      {"agent_id present and empty", [](auto* f) { f->set_agent_id(""); }, {empty_agent_id}},
      {"agent_id", [](auto* f) { f->set_agent_id("agent-b"); }, {with_mac_id}},
      {"unknown agent_id", [](auto* f) { f->set_agent_id("agent-z"); }, {}},
      {"mac_addrs, any of them, any case",
       [](auto* f) {
         // A filter with several MACs matches a device that has any one of them, and the match
         // ignores case: the upper-case address finds the lower-case entry in with_mac's map.
         f->add_mac_addrs("02:00:5e:ff:ff:ff");
         f->add_mac_addrs("0A:1B:2C:3D:4E:5F");
       },
       {with_mac_id}},
      {"mac_addrs of the list form", [](auto* f) { f->add_mac_addrs("02:00:5e:10:00:01"); }, {"dev-fixture-1"}},
      {"owner_account_id", [](auto* f) { f->set_owner_account_id("dev-user"); }, {"dev-fixture-1", empty_agent_id}},
      {"owner_account_id present and empty", [](auto* f) { f->set_owner_account_id(""); }, {}},
      {"team or owner",
       [](auto* f) {
         // Matches a device owned by the account or by one of the teams: "dev-fixture-2" through
         // its team and with_mac_id through its owner account.
         auto* owners = f->mutable_owner_account_id_or_one_of_owner_team_ids();
         owners->set_account_id("dev-user-2");
         owners->add_team_ids("team-dev-lab");
       },
       {"dev-fixture-2", with_mac_id}},
      {"creator or owner", [](auto* f) { f->set_create_by_or_owner_account_id("dev-team-owner"); }, {"dev-fixture-2"}},
      {"creator or owner, by creation",
       [](auto* f) { f->set_create_by_or_owner_account_id("dev-user"); },
       {"dev-fixture-1", empty_agent_id, with_mac_id}},
      {"id", [](auto* f) { f->set_id("dev-fixture-2"); }, {"dev-fixture-2"}},
      {"id, and agent_id present and empty",
       [](auto* f) {
         // Conditions combine with AND: "dev-fixture-1" matches the id, but its agent id is not
         // empty, so nothing is returned.
         f->set_id("dev-fixture-1");
         f->set_agent_id("");
       },
       {}},
      {"ids",
       [&](auto* f) {
         // Unknown ids are skipped, and the result follows creation order, not the order the ids
         // are listed in.
         f->add_ids(with_mac_id);
         f->add_ids("dev-nope");
         f->add_ids("dev-fixture-1");
       },
       {"dev-fixture-1", with_mac_id}},
      {"two conditions",
       [](auto* f) {
         // The MAC belongs to with_mac_id, which "dev-user-2" owns, so ANDing it with owner
         // "dev-user" leaves nothing.
         f->set_owner_account_id("dev-user");
         f->add_mac_addrs("0a:1b:2c:3d:4e:5f");
       },
       {}},
  };
  for (const auto& c : cases) {
    store::FindDevicesRequest request;
    c.set(request.mutable_filter());
    EXPECT_EQ(devstore.find_device_ids(request), c.expected) << c.name;
  }
}

// Comparing serialized bytes with a message that has only the id set proves the mask cleared every
// other field.
TEST_F(SeededDevstore, FieldMaskIdFillsOnlyIds) {
  store::FindDevicesRequest request;
  request.mutable_filter()->set_owner_account_id("dev-user");
  request.mutable_field_mask()->add_paths("id");
  auto [status, response] = call(*devstore.store, &Store::Stub::FindDevices, request);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.devices_size(), 1);
  store::Device only_id;
  only_id.set_id("dev-fixture-1");
  EXPECT_EQ(response.devices(0).SerializeAsString(), only_id.SerializeAsString());

  // One unknown path fails the whole request with INVALID_ARGUMENT; the path is not silently
  // skipped.
  request.mutable_field_mask()->add_paths("no_such_field");
  auto [bad_status, bad] = call(*devstore.store, &Store::Stub::FindDevices, request);
  EXPECT_EQ(bad_status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(SeededDevstore, CreatedDeviceIsFoundUpdatedAndLocated) {
  store::Device device;
  // The server must replace this client-chosen id with one it generates, starting with "dev-".
  device.set_id("ignored");
  device.set_agent_id("agent-c");
  device.set_name("c");
  device.set_chassis_id("ch-dev-sled");
  device.set_owner_team_id("team-dev-lab");
  device.add_mac_addrs("02:00:00:00:00:0c");
  store::Device created = devstore.create_device(device);
  EXPECT_TRUE(created.id().starts_with("dev-")) << created.id();
  EXPECT_NE(created.id(), "ignored");
  EXPECT_TRUE(created.has_created_at());
  EXPECT_EQ(devstore.find_device(created.id()).SerializeAsString(), created.SerializeAsString());

  // The update replaces the record, and the MAC index follows it.
  store::Device changed = created;
  changed.set_name("c-renamed");
  changed.clear_mac_addrs();
  changed.add_mac_addrs("02:00:00:00:00:0d");
  // An update replaces the whole stored record, so FindDevices must drop the old MAC from its
  // index and find the device by the new one only.
  store::UpdateDeviceRequest update;
  *update.mutable_device() = changed;
  auto [update_status, updated] = call(*devstore.store, &Store::Stub::UpdateDevice, update);
  ASSERT_TRUE(update_status.ok()) << update_status.error_message();
  EXPECT_EQ(devstore.find_device(created.id()).name(), "c-renamed");
  store::FindDevicesRequest by_old_mac, by_new_mac;
  by_old_mac.mutable_filter()->add_mac_addrs("02:00:00:00:00:0c");
  by_new_mac.mutable_filter()->add_mac_addrs("02:00:00:00:00:0d");
  EXPECT_TRUE(devstore.find_device_ids(by_old_mac).empty());
  EXPECT_EQ(devstore.find_device_ids(by_new_mac), std::vector<std::string>{created.id()});

  // Locate reads the updated record and follows the sled chassis to its facility, and the owner
  // team id to the team.
  store::LocateDeviceRequest locate;
  locate.set_id(created.id());
  auto [locate_status, located] = call(*devstore.store, &Store::Stub::LocateDevice, locate);
  ASSERT_TRUE(locate_status.ok()) << locate_status.error_message();
  EXPECT_EQ(located.device().name(), "c-renamed");
  EXPECT_EQ(located.chassis().id(), "ch-dev-sled");
  EXPECT_EQ(located.facility().id(), "fac-dev-lab");
  EXPECT_EQ(located.team().id(), "team-dev-lab");
}

// The chassis id names no record. Locate still succeeds, leaving out the chassis and the facility
// reached through it; there is no team because an account owns the device.
TEST_F(SeededDevstore, LocateLeavesOutRelationsTheDeviceDoesNotName) {
  store::Device device;
  device.set_owner_account_id("dev-user");
  device.set_chassis_id("ch-gone");
  store::LocateDeviceRequest locate;
  locate.set_id(devstore.create_device(device).id());
  auto [status, located] = call(*devstore.store, &Store::Stub::LocateDevice, locate);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(located.has_device());
  EXPECT_FALSE(located.has_chassis());
  EXPECT_FALSE(located.has_facility());
  EXPECT_FALSE(located.has_team());
}

// Reconfiguring builds a new configuration from the fixture's template, copying the device's agent
// and chassis and listing the files in template order, and points the device's config_id at it.
TEST_F(SeededDevstore, ReconfigureGivesTheDeviceAFreshConfigurationFromTheTemplate) {
  store::Device device;
  device.set_agent_id("agent-r");
  device.set_owner_account_id("dev-user");
  device.set_chassis_id("ch-dev-sled");
  const std::string id = devstore.create_device(device).id();

  reconfig::ReconfigureDeviceRequest request;
  request.set_device_id(id);
  auto [status, reconfigured] = call(*devstore.reconfig, &Reconfig::Stub::ReconfigureDevice, request);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(reconfigured.device_was_reconfigured());
  EXPECT_EQ(devstore.find_device(id).config_id(), reconfigured.device_config_id());

  store::FindDeviceConfigRequest find;
  find.set_id(reconfigured.device_config_id());
  auto [found_status, found] = call(*devstore.store, &Store::Stub::FindDeviceConfig, find);
  ASSERT_TRUE(found_status.ok()) << found_status.error_message();
  const auto& config = found.device_config();
  EXPECT_EQ(config.id(), reconfigured.device_config_id());
  EXPECT_EQ(config.agent_id(), "agent-r");
  EXPECT_EQ(config.chassis_id(), "ch-dev-sled");
  EXPECT_EQ(std::vector<std::string>(config.file_ids().begin(), config.file_ids().end()),
            (std::vector<std::string>{"file-node-report-lua", "file-fan-curves-csv"}));
  ASSERT_EQ(config.file_infos_size(), 2);
  // The second template file is the large fan-curves file, over 100 KiB, so it later takes more
  // than one download chunk.
  EXPECT_GT(config.file_infos(1).size(), 100u * 1024u);
  // 16 bytes is the length of an MD5 digest.
  EXPECT_EQ(found.hash_md5().size(), 16u);

  // Another reconfiguration makes another configuration; the hash tells them apart.
  auto [again_status, again] = call(*devstore.reconfig, &Reconfig::Stub::ReconfigureDevice, request);
  // Every reconfiguration makes a new configuration id with a different hash, even though the
  // device and template are unchanged.
  ASSERT_TRUE(again_status.ok()) << again_status.error_message();
  EXPECT_NE(again.device_config_id(), reconfigured.device_config_id());
  find.set_id(again.device_config_id());
  auto [second_status, second] = call(*devstore.store, &Store::Stub::FindDeviceConfig, find);
  ASSERT_TRUE(second_status.ok()) << second_status.error_message();
  EXPECT_NE(second.hash_md5(), found.hash_md5());
}

// Every lookup by id, including the update, the reconfiguration and the streaming download, must
// fail with NOT_FOUND for an id that does not exist.
TEST_F(SeededDevstore, UnknownIdsAreNotFound) {
  auto code_of = [](grpc::Status status) { return status.error_code(); };
  const std::string nope = "nope";
  store::FindDeviceRequest find_device;
  find_device.set_id(nope);
  store::UpdateDeviceRequest update;
  update.mutable_device()->set_id(nope);
  store::LocateDeviceRequest locate;
  locate.set_id(nope);
  store::FindDeviceConfigRequest config;
  config.set_id(nope);
  store::FindFileInfoRequest file;
  file.set_id(nope);
  store::FindChassisRequest chassis;
  chassis.set_id(nope);
  store::FindPlanRequest plan;
  plan.set_id(nope);
  reconfig::ReconfigureDeviceRequest reconfigure;
  reconfigure.set_device_id(nope);
  // The calls run in order while the list is built, so the UpdateDevice attempt comes before the
  // device count checked at the end.
  auto& s = *devstore.store;
  const std::vector<std::pair<std::string, grpc::StatusCode>> results = {
      {"FindDevice", code_of(call(s, &Store::Stub::FindDevice, find_device).first)},
      {"UpdateDevice", code_of(call(s, &Store::Stub::UpdateDevice, update).first)},
      {"LocateDevice", code_of(call(s, &Store::Stub::LocateDevice, locate).first)},
      {"FindDeviceConfig", code_of(call(s, &Store::Stub::FindDeviceConfig, config).first)},
      {"FindFileInfo", code_of(call(s, &Store::Stub::FindFileInfo, file).first)},
      {"FindChassis", code_of(call(s, &Store::Stub::FindChassis, chassis).first)},
      {"FindPlan", code_of(call(s, &Store::Stub::FindPlan, plan).first)},
      {"ReconfigureDevice", code_of(call(*devstore.reconfig, &Reconfig::Stub::ReconfigureDevice, reconfigure).first)},
      {"StreamDownloadedFile", code_of(devstore.download(nope).first)},
  };
  for (const auto& [method, code] : results) EXPECT_EQ(code, grpc::StatusCode::NOT_FOUND) << method;
  // A failed update created nothing.
  EXPECT_EQ(devstore.find_device_ids({}).size(), 2u);
}

// 16 threads each create 10 devices through the same stub, so 160 CreateDevice calls overlap on
// one server; the set must end up with 160 distinct ids.
TEST_F(SeededDevstore, ConcurrentCreationsGetDistinctIds) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store::Device device;
        device.set_agent_id("agent-" + std::to_string(t) + "-" + std::to_string(i));
        device.set_owner_account_id("dev-user");
        auto id = devstore.create_device(device).id();
        // The mutex guards only the shared set; the gRPC calls themselves run unlocked.
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  store::FindDevicesRequest mine;
  mine.mutable_filter()->set_owner_account_id("dev-user");
  // 161 devices: the 160 created here plus "dev-fixture-1", the fixture device that "dev-user"
  // owns.
  EXPECT_EQ(devstore.find_device_ids(mine).size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
}

// These write-only calls only need to succeed; the two upserts must also echo back what they
// stored.
TEST_F(SeededDevstore, MetricsAndRedfishInventoryAreStored) {
  store::StoreMetricsRequest metrics;
  metrics.add_metric_families()->set_name("node_load1");
  metrics.add_metric_families()->set_name("node_load5");
  auto [metrics_status, stored] = call(*devstore.store, &Store::Stub::StoreMetrics, metrics);
  EXPECT_TRUE(metrics_status.ok()) << metrics_status.error_message();

  store::UpsertRedfishEthernetInterfacesRequest interfaces;
  interfaces.set_id("dev-fixture-1");
  interfaces.add_redfish_ethernet_interfaces()->set_fqdn("eth0.lab");
  interfaces.add_redfish_ethernet_interfaces()->set_fqdn("eth1.lab");
  auto [interfaces_status, upserted] = call(*devstore.store, &Store::Stub::UpsertRedfishEthernetInterfaces, interfaces);
  ASSERT_TRUE(interfaces_status.ok()) << interfaces_status.error_message();
  EXPECT_EQ(upserted.redfish_ethernet_interfaces_size(), 2);

  store::UpsertRedfishComputerSystemRequest system;
  system.set_id("dev-fixture-1");
  system.mutable_redfish_computer_system()->set_host_name("bench-node-1");
  auto [system_status, system_upserted] = call(*devstore.store, &Store::Stub::UpsertRedfishComputerSystem, system);
  ASSERT_TRUE(system_status.ok()) << system_status.error_message();
  EXPECT_EQ(system_upserted.redfish_computer_system().host_name(), "bench-node-1");

  store::TrackActiveDeviceRequest track;
  track.set_device_id("dev-fixture-1");
  // The device is marked active for 60 seconds.
  track.set_ttl_secs(60);
  EXPECT_TRUE(call(*devstore.store, &Store::Stub::TrackActiveDevice, track).first.ok());
}

// Files given inline, so the chunk boundaries are easy to see.
std::shared_ptr<StoreDatabase> database_with_files() {
  // Files are given inline, so no files are read from disk; "." is passed as the fixture's base
  // directory. "empty" has no content, and the template lists both files.
  auto seed = parse_fixture(R"({
    "files": [
      {"info": {"id": "ten"}, "inlineContent": "YWJjZGVmZ2hpag=="},
      {"info": {"id": "empty"}, "inlineContent": ""}
    ],
    "configTemplate": {"fileIds": ["ten", "empty"]}
  })",
                            ".");
  EXPECT_TRUE(seed.ok()) << seed.status().error_message();
  auto database = open_database(":memory:");
  // Seeds directly rather than through seed_if_empty, because this seed is parsed from the string
  // above instead of read from the fixture file.
  EXPECT_TRUE(database->seed(*seed).ok());
  return database;
}

// The ten-byte file splits into 4+4+2 at size 4, into two full chunks with no empty trailing chunk
// at size 5, and into one chunk at size 64. An empty file sends no messages at all, not a single
// empty chunk.
TEST(StreamDownloadedFile, SendsTheBytesInChunksOfTheConfiguredSize) {
  struct Case {
    std::size_t chunk_size;
    std::vector<std::string> chunks;
  };
  for (const auto& c : std::vector<Case>{{4, {"abcd", "efgh", "ij"}}, {5, {"abcde", "fghij"}}, {64, {"abcdefghij"}}}) {
    // A new server for each case, because the chunk size is a server option fixed at start.
    Devstore devstore(database_with_files(), c.chunk_size);
    auto [status, chunks] = devstore.download("ten");
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(chunks, c.chunks) << "chunk size " << c.chunk_size;
  }
  Devstore devstore(database_with_files(), 4);
  auto [status, chunks] = devstore.download("empty");
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(chunks.empty());
}

// The fan-curves file is larger than the default 65536-byte chunk, so it streams as several
// chunks; none may exceed the limit, and joined together they must equal the file on disk.
TEST_F(SeededDevstore, DownloadOfTheLargeFixtureFileMatchesTheFile) {
  auto [status, chunks] = devstore.download("file-fan-curves-csv");
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::string joined;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.size(), 65536u);
    joined += chunk;
  }
  EXPECT_EQ(joined, file_bytes(std::filesystem::path(kFixturePath).parent_path() / "fixture-files/fan_curves.csv"));
}

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why it is given the mutable buffer of
  // a std::string.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "devstore-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Removal errors are ignored so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The first block creates a device, reconfigures it and renames a fixture device against a file
// database, then closes its scope so the server and that database handle go away before the file
// is opened again.
TEST(Persistence, RestartKeepsRecordsAndDoesNotReseed) {
  TempDir dir;
  const std::string db_path = (dir.path() / "devstore.sqlite3").string();
  std::string device_id, config_id;
  {
    auto database = open_database(db_path);
    auto seeded = seed_if_empty(*database, kFixturePath);
    ASSERT_TRUE(seeded.ok() && *seeded) << seeded.status().error_message();
    Devstore devstore(database);
    store::Device device;
    device.set_agent_id("agent-p");
    device.set_owner_account_id("dev-user");
    device_id = devstore.create_device(device).id();
    reconfig::ReconfigureDeviceRequest reconfigure;
    reconfigure.set_device_id(device_id);
    auto [status, reconfigured] = call(*devstore.reconfig, &Reconfig::Stub::ReconfigureDevice, reconfigure);
    ASSERT_TRUE(status.ok()) << status.error_message();
    config_id = reconfigured.device_config_id();
    // A fixture record changed at run time must keep the change.
    store::Device fixture_device = devstore.find_device("dev-fixture-1");
    fixture_device.set_name("renamed");
    store::UpdateDeviceRequest update;
    *update.mutable_device() = fixture_device;
    ASSERT_TRUE(call(*devstore.store, &Store::Stub::UpdateDevice, update).first.ok());
  }

  auto database = open_database(db_path);
  auto seeded = seed_if_empty(*database, kFixturePath);
  ASSERT_TRUE(seeded.ok()) << seeded.status().error_message();
  // The reopened file already holds records, so seed_if_empty must not seed again; reseeding would
  // also undo the rename checked below.
  EXPECT_FALSE(*seeded);
  Devstore devstore(database);
  store::FindDevicesRequest by_agent;
  by_agent.mutable_filter()->set_agent_id("agent-p");
  EXPECT_EQ(devstore.find_device_ids(by_agent), std::vector<std::string>{device_id});
  EXPECT_EQ(devstore.find_device(device_id).config_id(), config_id);
  EXPECT_EQ(devstore.find_device("dev-fixture-1").name(), "renamed");
  // Three devices: the two from the fixture and the one created before the restart.
  EXPECT_EQ(devstore.find_device_ids({}).size(), 3u);
  store::FindDeviceConfigRequest find_config;
  find_config.set_id(config_id);
  EXPECT_TRUE(call(*devstore.store, &Store::Stub::FindDeviceConfig, find_config).first.ok());
}

}  // namespace
}  // namespace tarvex::devstore
