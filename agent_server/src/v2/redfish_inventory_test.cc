// Redfish inventory ingestion against a fake store and a real redis-server: the device-field
// rules, the address maps, the upserted records, the per-agent lock and entitlement.
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>

#include "agent_to_store/redfish_computer_system.h"
#include "agent_to_store/redfish_ethernet_interface.h"
#include "handler_test_fixture.h"
#include "log_capture.h"
#include "redis_server.h"
#include "redis_url.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/redfish_computer_system_ops.pb.h"
#include "tarvex/store/v1/redfish_ethernet_interface_ops.pb.h"
#include "v2/entitlement.h"
#include "v2/handle_latest_redfish_computer_system.h"
#include "v2/handle_latest_redfish_ethernet_interfaces.h"
#include "v2/redfish_ingestion.h"

namespace tarvex::agent_server::v2 {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Answer;
using namespace std::chrono_literals;

// Runs the handlers with a real Redis pool from RedisHandlerTest, so the per-agent lock is taken
// and released for real.
class RedfishTest : public RedisHandlerTest {
 protected:

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    // The test thread blocks on the future until the coroutine has finished; an exception thrown
    // inside it is rethrown by get().
    return boost::asio::co_spawn(runtime_.executor(), std::move(work), boost::asio::use_future).get();
  }

  // Calls the interfaces handler directly and without a user, so no entitlement check runs and an
  // agent with no device counts as success.
  grpc::Status store_interfaces(std::string agent_id, handle_latest_redfish_ethernet_interfaces::Interfaces interfaces) {
    return run(handle_latest_redfish_ethernet_interfaces::handle(server_object_->store_channel, pool_,
                                                                  std::move(agent_id), std::move(interfaces)));
  }

  // Goes through the real RPC, so the service's own request checks and its reading of the metadata
  // run; an empty `user` adds no currentuserid entry.
  grpc::Status store_system(const agent::v2::RedfishComputerSystem& system, const std::string& user = "",
                            const std::string& agent_id = "agent-1") {
    agent::v2::StoreRedfishComputerSystemRequest request;
    request.set_agent_id(agent_id);
    *request.mutable_computer_system() = system;
    agent::v2::StoreRedfishComputerSystemResponse response;
    auto context = agent_context(user);
    return stub_->StoreRedfishComputerSystem(context.get(), request, &response);
  }

  template <typename M>
  std::vector<M> requests_of(std::string_view method) {
    std::vector<M> found;
    for (const auto& call : backend_.calls()) {
      if (call.method == method) found.push_back(call.request_as<M>());
    }
    return found;
  }

};

// Scripts one FindDevices answer listing `list` in order; an empty list is the store knowing no
// device for the agent.
Answer devices(std::vector<store::v1::Device> list) {
  store::v1::FindDevicesResponse found;
  for (auto& device : list) *found.add_devices() = std::move(device);
  return Answer::of(found);
}

// The owner, serial number and MAC map are fields the Redfish reports never set, so a test can see
// that an update keeps them as they were.
store::v1::Device device_named(std::string name) {
  store::v1::Device device;
  device.set_id("d1");
  device.set_agent_id("agent-1");
  device.set_name(std::move(name));
  device.set_owner_account_id("u-owner");
  device.set_serial_number("SN-1");
  (*device.mutable_mac_addr_by_interface())["eth0"] = "aa:bb";
  return device;
}

TEST_F(RedfishTest, ComputerSystemFillsTheDeviceFieldsByTheirRules) {
  agent::v2::RedfishComputerSystem full;
  full.set_host_name("host-a");
  full.set_manufacturer("Maker");
  full.set_model("M1");
  full.set_uuid("uuid-1");
  full.set_serial_number("SN-other");  // never copied into the device
  full.add_actions()->set_name("#ComputerSystem.Reset");
  // `known` already holds the maker, model and UUID that `full` reports, so against it only the
  // name rule could change anything.
  auto known = device_named("named");
  known.set_manufacturer("Maker");
  known.set_model("M1");
  known.set_uuid("uuid-1");
  agent::v2::RedfishComputerSystem empty_maker;
  // Set but empty: has_manufacturer() is true, yet the value equals the empty string that an
  // absent device manufacturer reads as, so nothing changes.
  empty_maker.set_manufacturer("");

  struct Case {
    const char* name;
    store::v1::Device device;
    agent::v2::RedfishComputerSystem report;
    std::optional<store::v1::Device> want_update;
  };
  // Builds an expected update by applying `change` to a copy of the starting device.
  auto updated = [](store::v1::Device device, auto change) {
    change(device);
    return std::optional<store::v1::Device>(device);
  };
  const Case cases[] = {
      {"empty name takes the host name", device_named(""), full, updated(device_named(""), [](auto& d) {
         d.set_name("host-a");
         d.set_manufacturer("Maker");
         d.set_model("M1");
         d.set_uuid("uuid-1");
       })},
      {"a name is kept", device_named("named"), full, updated(device_named("named"), [](auto& d) {
         d.set_manufacturer("Maker");
         d.set_model("M1");
         d.set_uuid("uuid-1");
       })},
      {"only the model differs", known, [&] { auto r = full; r.set_model("M2"); return r; }(),
       updated(known, [](auto& d) { d.set_model("M2"); })},
      {"nothing differs", known, full, std::nullopt},
      {"empty manufacturer against none", device_named("named"), empty_maker, std::nullopt},
      {"nothing reported", device_named(""), agent::v2::RedfishComputerSystem(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    // A second device is listed to show that only the first is used; its name "second" would
    // otherwise appear in the update.
    backend_.push_answer(testing::kFindDevices, devices({c.device, device_named("second")}));
    // No user is given, so no entitlement check runs.
    ASSERT_TRUE(store_system(c.report).ok());

    auto upserts = requests_of<store::v1::UpsertRedfishComputerSystemRequest>(testing::kUpsertRedfishComputerSystem);
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_EQ(upserts[0].id(), "d1");
    // The upsert carries the whole converted report even when no device field changes, as in the
    // "nothing reported" case.
    auto want_record = proto::agent_to_store::convert_redfish_computer_system(c.report);
    EXPECT_TRUE(MessageDifferencer::Equals(upserts[0].redfish_computer_system(), want_record));
    EXPECT_EQ(upserts[0].redfish_computer_system().SerializeAsString(), want_record.SerializeAsString());

    auto updates = requests_of<store::v1::UpdateDeviceRequest>(testing::kUpdateDevice);
    if (!c.want_update) {
      EXPECT_TRUE(updates.empty());
      // Without a change only the lookup and the upsert reach the store, in that order.
      EXPECT_THAT(backend_.methods_called(),
                  ::testing::ElementsAre(testing::kFindDevices, testing::kUpsertRedfishComputerSystem));
      continue;
    }
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(MessageDifferencer::Equals(updates[0].device(), *c.want_update)) << updates[0].device().DebugString();
    // The update being the last call shows it followed the upsert.
    EXPECT_EQ(backend_.methods_called().back(), testing::kUpdateDevice);  // after the upsert
  }
}

TEST_F(RedfishTest, EthernetAddressesAreKeyedByUefiDevicePath) {
  // The path and the IPv4 addresses are optional so that a case can hold a pathless interface or
  // an entry without an address; the MAC address is derived from the path so each interface
  // converts to a different record.
  auto interface = [](std::optional<std::string> path, std::vector<std::optional<std::string>> v4,
                      std::vector<std::string> v6) {
    agent::v2::RedfishEthernetInterface made;
    if (path) made.set_uefi_device_path(*path);
    for (auto& address : v4) {
      auto* entry = made.add_ipv4_addresses();
      if (address) entry->set_address(*address);
    }
    for (auto& address : v6) made.add_ipv6_addresses()->set_address(address);
    made.set_mac_address("mac-" + path.value_or("none"));
    return made;
  };
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Map v4_before;
    std::vector<agent::v2::RedfishEthernetInterface> interfaces;
    bool update;
    Map v4_after, v6_after;
  };
  // First case traced: P1's IPv4 list a1, unset, a2 writes a1 and then a2, so P1 maps to a2; the
  // pathless interface's x and y are dropped; P2 holds only an address-less entry and gets no key.
  // Third case: a1 replaces a2 and a2 then returns, so the map ends as before and an update is
  // still sent.
  const Case cases[] = {
      {"last address wins, pathless interface skipped", {},
       {interface("P1", {"a1", std::nullopt, "a2"}, {"b1"}), interface(std::nullopt, {"x"}, {"y"}),
        interface("P2", {std::nullopt}, {})},
       true, {{"P1", "a2"}}, {{"P1", "b1"}}},
      {"unchanged addresses", {{"P1", "a2"}}, {interface("P1", {"a2"}, {})}, false, {{"P1", "a2"}}, {}},
      {"replaced and put back still counts", {{"P1", "a2"}}, {interface("P1", {"a1", "a2"}, {})}, true,
       {{"P1", "a2"}}, {}},
      {"no interfaces", {{"P1", "a2"}}, {}, false, {{"P1", "a2"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    auto device = device_named("named");
    // Only the IPv4 map is seeded; the IPv6 map starts empty in every case.
    for (const auto& [path, address] : c.v4_before) (*device.mutable_ipv4_addr_by_interface())[path] = address;
    backend_.push_answer(testing::kFindDevices, devices({device}));
    // store_interfaces takes its own copy, so c.interfaces stays intact for the comparison with
    // the converted records below.
    handle_latest_redfish_ethernet_interfaces::Interfaces interfaces(c.interfaces.begin(), c.interfaces.end());
    auto status = store_interfaces("agent-1", interfaces);
    ASSERT_TRUE(status.ok()) << status.error_message();

    auto upserts =
        requests_of<store::v1::UpsertRedfishEthernetInterfacesRequest>(testing::kUpsertRedfishEthernetInterfaces);
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_EQ(upserts[0].id(), "d1");
    // Pathless and address-less interfaces are upserted too, so the count equals the input's.
    ASSERT_EQ(upserts[0].redfish_ethernet_interfaces_size(), static_cast<int>(c.interfaces.size()));
    for (std::size_t i = 0; i < c.interfaces.size(); ++i) {
      auto want = proto::agent_to_store::convert_redfish_ethernet_interface(c.interfaces[i]);
      EXPECT_EQ(upserts[0].redfish_ethernet_interfaces(static_cast<int>(i)).SerializeAsString(), want.SerializeAsString());
    }

    auto updates = requests_of<store::v1::UpdateDeviceRequest>(testing::kUpdateDevice);
    ASSERT_EQ(updates.size(), c.update ? 1u : 0u);
    if (!c.update) continue;
    const auto& sent = updates[0].device();
    EXPECT_EQ(Map(sent.ipv4_addr_by_interface().begin(), sent.ipv4_addr_by_interface().end()), c.v4_after);
    EXPECT_EQ(Map(sent.ipv6_addr_by_interface().begin(), sent.ipv6_addr_by_interface().end()), c.v6_after);
    // Nothing else of the device is touched.
    auto rest = sent;
    rest.clear_ipv4_addr_by_interface();
    rest.clear_ipv6_addr_by_interface();
    // `before` is the seeded device without its IPv4 map; since its IPv6 map was empty, the two
    // compare equal only when nothing but the address maps changed.
    auto before = device;
    before.clear_ipv4_addr_by_interface();
    EXPECT_TRUE(MessageDifferencer::Equals(rest, before));
  }
}

TEST_F(RedfishTest, UnknownAgentIsWarnedAndNothingIsStored) {
  // The target given is a prefix common to both handlers' log targets, so one capture collects the
  // lines of both.
  testing::LogCapture log("tarvex_agent_server_new::v2::handle_latest_redfish");
  backend_.push_answer(testing::kFindDevices, devices({}));
  EXPECT_TRUE(store_system(agent::v2::RedfishComputerSystem()).ok());
  // Each handler call uses up one scripted answer, so a second empty list is pushed for the
  // interfaces handler.
  backend_.push_answer(testing::kFindDevices, devices({}));
  handle_latest_redfish_ethernet_interfaces::Interfaces interfaces;
  interfaces.Add()->set_uefi_device_path("P1");
  EXPECT_TRUE(store_interfaces("agent-9", interfaces).ok());
  // Only the two lookups reach the store: neither handler upserts or updates for an unknown agent.
  EXPECT_THAT(backend_.methods_called(), ::testing::ElementsAre(testing::kFindDevices, testing::kFindDevices));
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  testing::LogCapture::line(logging::Level::Warn,
                                            "tarvex_agent_server_new::v2::handle_latest_redfish_computer_system",
                                            "No matching device found", {{"agent_id", "agent-1"}}),
                  testing::LogCapture::line(logging::Level::Warn,
                                            "tarvex_agent_server_new::v2::handle_latest_redfish_ethernet_interfaces",
                                            "No matching device found", {{"agent_id", "agent-9"}})));
}

TEST_F(RedfishTest, StoreFailuresArePassedOn) {
  agent::v2::RedfishComputerSystem system;
  system.set_model("M9");
  struct Case {
    const char* name;
    std::string_view method;
    std::vector<std::string> methods;
  };
  // Kept as std::string so they compare with the elements of methods_called().
  const std::string kFD(testing::kFindDevices), kUp(testing::kUpsertRedfishComputerSystem), kUD(testing::kUpdateDevice);
  const Case cases[] = {
      {"find", testing::kFindDevices, {kFD}},
      {"upsert", testing::kUpsertRedfishComputerSystem, {kFD, kUp}},
      {"update", testing::kUpdateDevice, {kFD, kUp, kUD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    // For the upsert and update cases the lookup has to succeed first; model M9 differs from the
    // device's empty model, so the update is reached as well.
    if (c.method != testing::kFindDevices) backend_.push_answer(testing::kFindDevices, devices({device_named("n")}));
    backend_.push_answer(c.method, Answer::failure(grpc::StatusCode::FAILED_PRECONDITION, c.name));
    auto status = store_system(system);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), c.name);
    // The call list stops at the failing method, so nothing after a store failure is attempted.
    EXPECT_EQ(backend_.methods_called(), c.methods);
  }
}

// The request names an agent but carries no computer system; even the device's account owner is
// refused with INVALID_ARGUMENT before any backend call.
TEST_F(RedfishTest, RequestWithoutComputerSystemIsRefusedBeforeAnyCall) {
  agent::v2::StoreRedfishComputerSystemRequest request;
  request.set_agent_id("agent-1");
  agent::v2::StoreRedfishComputerSystemResponse response;
  auto context = agent_context("u-owner");
  auto status = stub_->StoreRedfishComputerSystem(context.get(), request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(RedfishTest, OnlyUsersEntitledToTheDeviceMayStore) {
  auto team_device = device_named("n");
  // Only for a team-owned device does the loop below script a LocateDevice answer, which carries
  // the team's owner and member.
  team_device.set_owner_team_id("t1");
  store::v1::LocateDeviceResponse located;
  *located.mutable_device() = team_device;
  located.mutable_team()->set_id("t1");
  located.mutable_team()->set_owner_account_id("u-lead");
  located.mutable_team()->add_member_account_ids("u-member");
  agent::v2::RedfishComputerSystem system;
  system.set_model("M9");
  struct Case {
    const char* name;
    std::string user;
    std::vector<store::v1::Device> found;
    grpc::StatusCode code;
  };
  // In "outside the team", u-owner is still the device's account owner yet is refused, because the
  // device has a team; the team's member and owner pass.
  const Case cases[] = {
      {"account owner", "u-owner", {device_named("n")}, grpc::StatusCode::OK},
      {"another user", "u-other", {device_named("n")}, grpc::StatusCode::PERMISSION_DENIED},
      {"team member", "u-member", {team_device}, grpc::StatusCode::OK},
      {"team owner", "u-lead", {team_device}, grpc::StatusCode::OK},
      {"outside the team", "u-owner", {team_device}, grpc::StatusCode::PERMISSION_DENIED},
      {"no such device", "u-owner", {}, grpc::StatusCode::PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    backend_.push_answer(testing::kFindDevices, devices(c.found));
    if (!c.found.empty() && c.found[0].has_owner_team_id()) backend_.push_answer(testing::kLocateDevice, Answer::of(located));
    auto status = store_system(system, c.user);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    auto methods = backend_.methods_called();
    // Whether the upsert happened has to match success, so a refused user writes nothing.
    bool wrote = std::find(methods.begin(), methods.end(), testing::kUpsertRedfishComputerSystem) != methods.end();
    EXPECT_EQ(wrote, c.code == grpc::StatusCode::OK);
    if (!status.ok()) {
      // An unknown device and a device the user may not touch give the same kNotEntitled message.
      EXPECT_EQ(status.error_message(), kNotEntitled);
    }
  }
}

TEST_F(RedfishTest, ReportsOfOneAgentWaitForItsLock) {
  // The test takes the agent's lock first, with a 60 s TTL, so only the release below frees it
  // within the test.
  auto held = run(redis::Lock::acquire(*pool_, redfish_ingestion::lock_key("agent-1"), 60s, 1s));
  ASSERT_TRUE(held.ok()) << held.status().error_message();
  backend_.push_answer(testing::kFindDevices, devices({device_named("n")}));
  // Runs on its own thread because store_system blocks until the RPC returns.
  auto pending = std::async(std::launch::async, [&] { return store_system(agent::v2::RedfishComputerSystem()); });
  // While another holds the agent's lock the report does not reach the store.
  EXPECT_FALSE(backend_.wait_for_calls(1, 300ms));
  ASSERT_TRUE(run(held->release()).ok());
  EXPECT_TRUE(pending.get().ok());
  EXPECT_THAT(backend_.methods_called(),
              ::testing::ElementsAre(testing::kFindDevices, testing::kUpsertRedfishComputerSystem));
  // Released afterwards: the next report takes the lock at once.
  auto again = run(redis::Lock::acquire(*pool_, redfish_ingestion::lock_key("agent-1"), 60s, 0ms));
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace tarvex::agent_server::v2
