// Startup against a fake store and reconfiguration service and a real Redis: the backend calls
// of each road, in order and with their contents, and what the agent gets.
#include "startup.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "handler_test_fixture.h"
#include "log_capture.h"
#include "redis.h"
#include "redis_server.h"
#include "redis_url.h"
#include "tarvex/reconfig/v1/reconfig_service.pb.h"
#include "tarvex/store/v1/device_config_ops.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/plan_ops.pb.h"
#include "tarvex/store/v1/service_instance_ops.pb.h"
#include "tarvex/store/v1/tracking_ops.pb.h"

namespace tarvex::agent_server::v2 {
namespace {

namespace pb = tarvex::store::v1;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using testing::Answer;
using namespace std::chrono_literals;

// One backend call as a test expects it: the method and, unless null, the exact request.
struct Expected {
  // Compared as text with the method name of the recorded call at the same position, so both the
  // count and the order of calls must match.
  std::string_view method;
  // Null means only the method is checked. Otherwise its dynamic type decides how the recorded
  // bytes are parsed, and the parsed message must equal it field for field.
  std::shared_ptr<const Message> request;
};

// Keeps the concrete type M behind a pointer to Message, so that New() in expect_calls can later
// build an empty message of the same type.
template <typename M>
Expected call_of(std::string_view method, M request) {
  return {method, std::make_shared<M>(std::move(request))};
}

// Only filter.agent_id is set. A lookup that also carried MAC addresses would differ under
// MessageDifferencer::Equals, which is what shows that the two lookups are separate calls.
Expected find_by_agent_id(std::string agent_id) {
  pb::FindDevicesRequest r;
  r.mutable_filter()->set_agent_id(std::move(agent_id));
  return call_of(testing::kFindDevices, r);
}
// Repeated fields compare in order, so the MACs must be listed as the agent sent them; find_device
// passes the request's list on unchanged.
Expected find_by_macs(std::vector<std::string> macs) {
  pb::FindDevicesRequest r;
  for (auto& mac : macs) r.mutable_filter()->add_mac_addrs(mac);
  return call_of(testing::kFindDevices, r);
}
// The lookup ensure_device_config makes with the device's stored config_id.
Expected find_config(std::string id) {
  pb::FindDeviceConfigRequest r;
  r.set_id(std::move(id));
  return call_of(testing::kFindDeviceConfig, r);
}
Expected reconfigure(std::string device_id) {
  reconfig::v1::ReconfigureDeviceRequest r;
  r.set_device_id(std::move(device_id));
  return call_of(testing::kReconfigureDevice, r);
}
Expected reread(std::string device_id) {
  pb::FindDeviceRequest r;
  r.set_id(std::move(device_id));
  return call_of(testing::kFindDevice, r);
}
Expected track(std::string device_id) {
  pb::TrackActiveDeviceRequest r;
  r.set_device_id(std::move(device_id));
  r.set_ttl_secs(5);
  return call_of(testing::kTrackActiveDevice, r);
}
// Appears only in the cases whose stored device has an owner team id; a device owned by an account
// leads to no such call in any expected list.
Expected locate(std::string device_id) {
  pb::LocateDeviceRequest r;
  r.set_id(std::move(device_id));
  return call_of(testing::kLocateDevice, r);
}
// The whole Device record is compared, so a field that new_device copies or leaves out shows up
// here.
Expected create(pb::Device device) {
  pb::CreateDeviceRequest r;
  *r.mutable_device() = std::move(device);
  return call_of(testing::kCreateDevice, r);
}
// The quota's own requests are checked by its tests; here only that it ran, in its place.
std::vector<Expected> quota_check() {
  // The third FindDevices is the quota's own, not a device lookup. This is why the lists for new
  // devices show FindDevices again after FindPlan.
  return {{testing::kFindServiceInstances, nullptr}, {testing::kFindPlan, nullptr}, {testing::kFindDevices, nullptr}};
}

// Takes the left list by value and appends to it, so expected lists can be written in call order,
// e.g. lookups + quota_check() + creation calls.
std::vector<Expected> operator+(std::vector<Expected> a, const std::vector<Expected>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The default owner "u1" is also the default caller of startup(), so such a device belongs to
// whoever calls. Without a config_id, has_config_id stays false, which sends a found-by-MAC device
// to reconfiguration.
pb::Device device(std::string id, std::optional<std::string> config_id, std::string owner = "u1") {
  pb::Device d;
  d.set_id(std::move(id));
  d.set_owner_account_id(std::move(owner));
  if (config_id) d.set_config_id(std::move(*config_id));
  return d;
}

// Keeps the list's order. find_device takes the first device in the answer, so the first element
// is the one a test expects the handler to pick.
Answer devices(std::vector<pb::Device> list) {
  pb::FindDevicesResponse r;
  for (auto& d : list) *r.add_devices() = std::move(d);
  return Answer::of(r);
}

// ensure_device_config checks only that a device_config is present, so its id can be anything.
Answer existing_config() {
  pb::FindDeviceConfigResponse r;
  r.mutable_device_config()->set_id("whatever");
  return Answer::of(r);
}

// device_config_id is set to a value that must never reach the agent. The answered id comes only
// from re-reading the device with FindDevice.
Answer reconfigured(bool was) {
  reconfig::v1::ReconfigureDeviceResponse r;
  r.set_device_was_reconfigured(was);
  r.set_device_config_id("not read");
  return Answer::of(r);
}

// The answer to a re-read. The creation tests also queue it for CreateDevice.
Answer device_answer(pb::Device d) {
  pb::FindDeviceResponse r;
  *r.mutable_device() = std::move(d);
  return Answer::of(r);
}

// A nullopt agent_id leaves has_agent_id false, so find_device skips the agent-id lookup, while ""
// still sets it. The hostname becomes both name and last_hostname of a created record.
// agent_version is copied into no record.
agent::v2::StartupRequest startup_request(std::optional<std::string> agent_id, std::vector<std::string> macs) {
  agent::v2::StartupRequest r;
  if (agent_id) r.set_agent_id(*agent_id);
  for (auto& mac : macs) r.add_mac_addrs(mac);
  r.set_hostname("host-1");
  r.set_agent_version("9.9.9");
  return r;
}

// Adds default plan answers, a way to call Startup as a given user, and a check of the fake
// backend's recorded calls.
class StartupTest : public RedisHandlerTest {
 protected:
  // Few connections and a short timeout, so that a Redis going away shows quickly.
  std::size_t pool_connections() const override { return 4; }
  std::chrono::milliseconds pool_timeout() const override { return 1000ms; }

  // Defaults rather than queued answers, so every quota check finds them however many
  // registrations run in one test.
  void SetUp() override {
    RedisHandlerTest::SetUp();
    // A Systems Management plan without a limit, unless a test says otherwise.
    pb::FindServiceInstancesResponse instances;
    instances.add_service_instances()->set_plan_id("plan-sm");
    backend_.set_default(testing::kFindServiceInstances, Answer::of(instances));
    pb::FindPlanResponse plan;
    plan.mutable_plan()->set_id("plan-sm");
    backend_.set_default(testing::kFindPlan, Answer::of(plan));
  }

  // On failure the response stays empty, so the tests expect config_id "" with any error status.
  std::pair<grpc::Status, agent::v2::StartupResponse> startup(const agent::v2::StartupRequest& request,
                                                              const std::string& user = "u1") {
    agent::v2::StartupResponse response;
    auto context = agent_context(user);
    auto status = stub_->Startup(context.get(), request, &response);
    return {status, response};
  }

  // First the method sequences must be identical. The ASSERT stops the test there, which also
  // ensures calls[i] exists for every i in want before any request is parsed.
  void expect_calls(const std::vector<Expected>& want) {
    auto calls = backend_.calls();
    std::vector<std::string> got_methods, want_methods;
    for (const auto& c : calls) got_methods.push_back(c.method);
    for (const auto& w : want) want_methods.emplace_back(w.method);
    ASSERT_EQ(got_methods, want_methods);
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!want[i].request) continue;
      // An empty message of the expected request's type, e.g. a FindDevicesRequest, into which the
      // recorded bytes are parsed.
      std::unique_ptr<Message> got(want[i].request->New());
      ASSERT_TRUE(got->ParseFromString(calls[i].request)) << i;
      EXPECT_TRUE(MessageDifferencer::Equals(*got, *want[i].request))
          << "call " << i << " " << want[i].method << "\n got: " << got->ShortDebugString()
          << "\nwant: " << want[i].request->ShortDebugString();
    }
  }

};

// The match is exact: "X86_64" differs by case and "x86_64 " by a trailing space, so neither gets
// a Debian name.
TEST(TargetToDebianHostArch, KnowsThreeNamesExactly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"aarch64", "arm64"}, {"arm", "armhf"},        {"x86_64", "amd64"},     {"X86_64", std::nullopt},
      {"", std::nullopt},   {"armv7", std::nullopt}, {"x86_64 ", std::nullopt}, {"i686", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(startup::target_to_debian_host_arch(target), want) << target;
}

// Only two calls are expected. The MAC m1 is never looked up once the agent id found a device, and
// nothing is asked about d1's configuration.
TEST_F(StartupTest, DeviceFoundByAgentIdIsTakenAsStored) {
  // The first of several matches; its configuration is not checked, even though it is gone.
  backend_.push_answer(testing::kFindDevices, devices({device("d1", "c1"), device("d2", "c2")}));
  // A default, not a queued answer: if the code did look up c1, the extra FindDeviceConfig would
  // appear in the recorded calls and fail the check.
  backend_.set_default(testing::kFindDeviceConfig, Answer::failure(grpc::StatusCode::NOT_FOUND, "gone"));
  auto [status, response] = startup(startup_request("a1", {"m1"}));
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.config_id(), "c1");
  expect_calls({find_by_agent_id("a1"), track("d1")});
}

// set_agent_id("") makes has_agent_id true, so find_device sends a filter with an empty agent id.
// The empty MAC list means no second lookup either way.
TEST_F(StartupTest, EmptyAgentIdIsStillLookedUp) {
  backend_.push_answer(testing::kFindDevices, devices({device("d1", "c1")}));
  auto [status, response] = startup(startup_request("", {}));
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.config_id(), "c1");
  expect_calls({find_by_agent_id(""), track("d1")});
}

// Each case clears the recorded calls first so that its expected list starts from its own first
// call.
TEST_F(StartupTest, DeviceFoundByMacAddressHasItsConfigurationChecked) {
  struct Case {
    const char* name;
    std::optional<std::string> agent_id;
  };
  for (const Case& c : {Case{"agent id misses", "a-new"}, Case{"no agent id", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    // Queued answers are used in order: this empty one goes to the agent-id lookup, the next to
    // the MAC lookup. d3, second in that answer, is ignored.
    if (c.agent_id) backend_.push_answer(testing::kFindDevices, devices({}));
    auto stored = device("d2", "c2");
    stored.set_agent_id("a-old");
    backend_.push_answer(testing::kFindDevices, devices({stored, device("d3", "c3")}));
    backend_.push_answer(testing::kFindDeviceConfig, existing_config());
    auto [status, response] = startup(startup_request(c.agent_id, {"m1", "m2"}));
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.config_id(), "c2");
    // The stored agent id is not replaced: nothing is written back.
    std::vector<Expected> want;
    if (c.agent_id) want.push_back(find_by_agent_id(*c.agent_id));
    expect_calls(want + std::vector<Expected>{find_by_macs({"m1", "m2"}), find_config("c2"), track("d2")});
  }
}

// No FindDevices answer is queued, so all four lookups find nothing. The created device goes on to
// reconfiguration because a created device has its configuration checked.
TEST_F(StartupTest, NewDeviceIsCreatedAfterTheQuotaAndReconfigured) {
  auto request = startup_request("a1", {"m1", "m2"});
  request.add_ip_addrs("10.0.0.5");
  request.add_ip_addrs("10.0.0.6");
  request.set_target_arch("x86_64");
  (*request.mutable_mac_addr_by_interface())["eth0"] = "m1";
  (*request.mutable_mac_addr_by_interface())["wlan0"] = "m2";
  // new_device does not copy the fqdn, so the expected record leaves it out.
  request.set_fqdn("host-1.example");
  auto created = device("d-new", std::nullopt);
  created.set_agent_id("a1");
  // The created device has no config id, so ensure_device_config skips FindDeviceConfig and calls
  // the reconfiguration service directly.
  backend_.push_answer(testing::kCreateDevice, device_answer(created));
  backend_.push_answer(testing::kReconfigureDevice, reconfigured(true));
  // The re-read's config id, c-new, is what the agent is answered.
  backend_.push_answer(testing::kFindDevice, device_answer(device("d-new", "c-new")));

  auto [status, response] = startup(request);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.config_id(), "c-new");

  pb::Device record;
  record.set_agent_id("a1");
  record.set_created_by_account_id("u1");
  record.set_deb_host_arch("amd64");
  record.set_last_hostname("host-1");
  record.set_last_ip_addr("10.0.0.5");
  record.add_mac_addrs("m1");
  record.add_mac_addrs("m2");
  (*record.mutable_mac_addr_by_interface())["eth0"] = "m1";
  (*record.mutable_mac_addr_by_interface())["wlan0"] = "m2";
  record.set_name("host-1");
  record.set_owner_account_id("u1");
  // The lookups run again under the registration lock before anything is created.
  expect_calls(std::vector<Expected>{find_by_agent_id("a1"), find_by_macs({"m1", "m2"}), find_by_agent_id("a1"),
                                     find_by_macs({"m1", "m2"})} +
               quota_check() +
               std::vector<Expected>{create(record), reconfigure("d-new"), reread("d-new"), track("d-new")});
}

// With neither agent id nor MACs, find_device sends no lookup in either pass, so the calls begin
// with the quota. "AARCH64" differs by case and gives no architecture. The created device already
// has c-new, so it is only checked.
TEST_F(StartupTest, NewDeviceWithoutAgentIdMacAddressesOrAddresses) {
  agent::v2::StartupRequest request;
  request.set_target_arch("AARCH64");
  backend_.push_answer(testing::kCreateDevice, device_answer(device("d-new", "c-new")));
  backend_.push_answer(testing::kFindDeviceConfig, existing_config());
  auto [status, response] = startup(request);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.config_id(), "c-new");

  // No agent id, no architecture, no address; the host name present though empty.
  pb::Device record;
  record.set_created_by_account_id("u1");
  record.set_last_hostname("");
  record.set_owner_account_id("u1");
  expect_calls(quota_check() + std::vector<Expected>{create(record), find_config("c-new"), track("d-new")});
}

// Every case finds device d2 by MAC with the given config_id, then queues the answers in order. It
// gives the expected status, the config id the agent receives, and the calls after the MAC lookup.
TEST_F(StartupTest, ConfigurationRoadsOfAFoundDevice) {
  struct Case {
    const char* name;
    std::optional<std::string> config_id;
    std::vector<std::pair<std::string_view, Answer>> answers;
    grpc::StatusCode code;
    std::string message;
    std::string config_answered;
    std::vector<Expected> after_lookup;
  };
  // In the cases that end in FAILED_PRECONDITION, the device is still tracked, because handle
  // marks activity before checking the config id. When reconfiguration declines, the device is
  // returned as read, so a stale c2 is answered.
  const Case cases[] = {
      {"no config id, reconfigured",
       std::nullopt,
       {{testing::kReconfigureDevice, reconfigured(true)}, {testing::kFindDevice, device_answer(device("d2", "c9"))}},
       grpc::StatusCode::OK, "", "c9",
       {reconfigure("d2"), reread("d2"), track("d2")}},
      {"configuration gone, reconfigured",
       "c2",
       {{testing::kFindDeviceConfig, Answer::failure(grpc::StatusCode::NOT_FOUND, "no c2")},
        {testing::kReconfigureDevice, reconfigured(true)},
        {testing::kFindDevice, device_answer(device("d2", "c9"))}},
       grpc::StatusCode::OK, "", "c9",
       {find_config("c2"), reconfigure("d2"), reread("d2"), track("d2")}},
      {"not reconfigured, no configuration",
       std::nullopt,
       {{testing::kReconfigureDevice, reconfigured(false)}},
       grpc::StatusCode::FAILED_PRECONDITION, "Device has no configuration", "",
       {reconfigure("d2"), track("d2")}},
      {"configuration gone, not reconfigured: the stored id stays",
       "c2",
       {{testing::kFindDeviceConfig, Answer::failure(grpc::StatusCode::NOT_FOUND, "no c2")},
        {testing::kReconfigureDevice, reconfigured(false)}},
       grpc::StatusCode::OK, "", "c2",
       {find_config("c2"), reconfigure("d2"), track("d2")}},
      {"configuration lookup fails",
       "c2",
       {{testing::kFindDeviceConfig, Answer::failure(grpc::StatusCode::UNAVAILABLE, "store down")}},
       grpc::StatusCode::UNAVAILABLE, "store down", "",
       {find_config("c2")}},
      {"configuration answer without the record",
       "c2",
       {{testing::kFindDeviceConfig, Answer::of(pb::FindDeviceConfigResponse{})}},
       grpc::StatusCode::INTERNAL, "FindDeviceConfig answered without a device configuration", "",
       {find_config("c2")}},
      {"reconfiguration fails",
       std::nullopt,
       {{testing::kReconfigureDevice, Answer::failure(grpc::StatusCode::ABORTED, "busy")}},
       grpc::StatusCode::ABORTED, "busy", "",
       {reconfigure("d2")}},
      {"re-read fails",
       std::nullopt,
       {{testing::kReconfigureDevice, reconfigured(true)},
        {testing::kFindDevice, Answer::failure(grpc::StatusCode::NOT_FOUND, "deleted meanwhile")}},
       grpc::StatusCode::NOT_FOUND, "deleted meanwhile", "",
       {reconfigure("d2"), reread("d2")}},
      {"re-read without the record",
       std::nullopt,
       {{testing::kReconfigureDevice, reconfigured(true)}, {testing::kFindDevice, Answer::of(pb::FindDeviceResponse{})}},
       grpc::StatusCode::INTERNAL, "FindDevice answered without a device", "",
       {reconfigure("d2"), reread("d2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    backend_.push_answer(testing::kFindDevices, devices({device("d2", c.config_id)}));
    for (const auto& [method, answer] : c.answers) backend_.push_answer(method, answer);
    // No agent id, so the MAC lookup is the only lookup in each case's call list.
    auto [status, response] = startup(startup_request(std::nullopt, {"m1"}));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(response.config_id(), c.config_answered);
    expect_calls(std::vector<Expected>{find_by_macs({"m1"})} + c.after_lookup);
  }
}

// A device found by agent id is returned without reconfiguration. Tracking runs before handle
// checks the config id, so the refusal comes after TrackActiveDevice.
TEST_F(StartupTest, DeviceFoundByAgentIdWithoutConfigurationIsTrackedThenRefused) {
  backend_.push_answer(testing::kFindDevices, devices({device("d1", std::nullopt)}));
  auto [status, response] = startup(startup_request("a1", {}));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Device has no configuration");
  expect_calls({find_by_agent_id("a1"), track("d1")});
}

// status_text turns UNAVAILABLE (code 14) into kNames[14], giving "UNAVAILABLE: tracker down". The
// failure is only logged, and the agent still receives c1.
TEST_F(StartupTest, FailedTrackingIsLoggedAndIgnored) {
  testing::LogCapture log(std::string(startup::kLogTarget));
  backend_.push_answer(testing::kFindDevices, devices({device("d1", "c1")}));
  backend_.push_answer(testing::kTrackActiveDevice, Answer::failure(grpc::StatusCode::UNAVAILABLE, "tracker down"));
  auto [status, response] = startup(startup_request("a1", {}));
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.config_id(), "c1");
  EXPECT_EQ(log.lines(), std::vector<std::string>{testing::LogCapture::line(
                             logging::Level::Error, startup::kLogTarget, "Failed tracing active device",
                             {{"device_id", "d1"}, {"e", "UNAVAILABLE: tracker down"}})});
}

// Only method names are compared here. Each registration case shows four lookups: two before the
// registration lock and two under it, the last two before the quota runs.
TEST_F(StartupTest, BackendFailuresReachTheAgentUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, Answer>> answers;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string_view> methods;
  };
  const Case cases[] = {
      {"agent id lookup",
       {{testing::kFindDevices, Answer::failure(grpc::StatusCode::DEADLINE_EXCEEDED, "slow store")}},
       grpc::StatusCode::DEADLINE_EXCEEDED, "slow store", {testing::kFindDevices}},
      {"MAC lookup",
       {{testing::kFindDevices, devices({})},
        {testing::kFindDevices, Answer::failure(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many")}},
       grpc::StatusCode::RESOURCE_EXHAUSTED, "too many", {testing::kFindDevices, testing::kFindDevices}},
      {"quota refuses",
       {{testing::kFindPlan, [] {
           // Built in place by a lambda that is run at once. The metadata sets a limit of 0, so
           // even a first device is refused, with the quota's message passed through unchanged.
           pb::FindPlanResponse plan;
           plan.mutable_plan()->set_id("plan-sm");
           plan.mutable_plan()->set_metadata_json(R"({"maxDevices":0})");
           return Answer::of(plan);
         }()}},
       grpc::StatusCode::FAILED_PRECONDITION,
       "You have reached the limit of 0 devices allowed by your Systems Managementservice plan; you may upgrade "
       "your plan from your profile",
       {testing::kFindDevices, testing::kFindDevices, testing::kFindDevices, testing::kFindDevices,
        testing::kFindServiceInstances, testing::kFindPlan, testing::kFindDevices}},
      {"create",
       {{testing::kCreateDevice, Answer::failure(grpc::StatusCode::ALREADY_EXISTS, "duplicate")}},
       grpc::StatusCode::ALREADY_EXISTS, "duplicate",
       {testing::kFindDevices, testing::kFindDevices, testing::kFindDevices, testing::kFindDevices,
        testing::kFindServiceInstances, testing::kFindPlan, testing::kFindDevices, testing::kCreateDevice}},
      {"create answers without the record",
       {{testing::kCreateDevice, Answer::of(pb::CreateDeviceResponse{})}},
       grpc::StatusCode::INTERNAL, "CreateDevice answered without a device",
       {testing::kFindDevices, testing::kFindDevices, testing::kFindDevices, testing::kFindDevices,
        testing::kFindServiceInstances, testing::kFindPlan, testing::kFindDevices, testing::kCreateDevice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    for (const auto& [method, answer] : c.answers) backend_.push_answer(method, answer);
    // Each case sends agent id a1 and MAC m1, so both lookups run whenever the first one misses.
    auto [status, response] = startup(startup_request("a1", {"m1"}));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    std::vector<std::string> want(c.methods.begin(), c.methods.end());
    EXPECT_EQ(backend_.methods_called(), want);
  }
}

// No currentuserid metadata at all; the second request names an empty one. Both are refused before
// any backend call.
TEST_F(StartupTest, CallerMustBeNamed) {
  agent::v2::StartupResponse response;
  grpc::ClientContext anonymous;
  anonymous.set_deadline(std::chrono::system_clock::now() + kWait);
  auto status = stub_->Startup(&anonymous, startup_request("a1", {"m1"}), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // The front end never names the empty account.
  grpc::ClientContext empty;
  empty.set_deadline(std::chrono::system_clock::now() + kWait);
  empty.AddMetadata("currentuserid", "");
  status = stub_->Startup(&empty, startup_request("a1", {"m1"}), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // Holds for both requests: the caller check comes before every lookup.
  EXPECT_TRUE(backend_.calls().empty());
}

// As these cases expect, a device owned by an account needs no further call for entitlement, while
// a team-owned device costs a LocateDevice. A refusal answers PERMISSION_DENIED at once, without
// config check or tracking.
TEST_F(StartupTest, AnotherUsersDeviceIsNeverHandedOut) {
  pb::LocateDeviceResponse located;
  located.mutable_team()->set_id("t1");
  located.mutable_team()->set_owner_account_id("u-boss");
  located.mutable_team()->add_member_account_ids("u-member");
  auto team_device = [] {
    pb::Device d = device("d-team", "c-team");
    d.set_owner_team_id("t1");
    return d;
  };
  struct Case {
    const char* name;
    std::string user;
    bool by_mac;
    pb::Device stored;
    bool entitled;
    std::vector<Expected> want;
  };
  const Case cases[] = {
      {"other account by agent id", "u-intruder", false, device("d1", "c1", "u-owner"), false,
       {find_by_agent_id("a1")}},
      {"other account by MAC", "u-intruder", true, device("d1", "c1", "u-owner"), false,
       {find_by_agent_id("a1"), find_by_macs({"m1"})}},
      {"team member", "u-member", false, team_device(), true,
       {find_by_agent_id("a1"), locate("d-team"), track("d-team")}},
      {"team owner by MAC", "u-boss", true, team_device(), true,
       {find_by_agent_id("a1"), find_by_macs({"m1"}), locate("d-team"), find_config("c-team"), track("d-team")}},
      {"outside the team", "u-intruder", false, team_device(), false, {find_by_agent_id("a1"), locate("d-team")}},
  };
  // Defaults, so that a road that does not ask leaves nothing queued for the next case.
  backend_.set_default(testing::kLocateDevice, Answer::of(located));
  backend_.set_default(testing::kFindDeviceConfig, existing_config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    // For the by-MAC cases, an empty answer goes first to the agent-id lookup, so the stored
    // device is found by MAC instead.
    if (c.by_mac) backend_.push_answer(testing::kFindDevices, devices({}));
    backend_.push_answer(testing::kFindDevices, devices({c.stored}));
    auto [status, response] = startup(startup_request("a1", {"m1"}), c.user);
    if (c.entitled) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(response.config_id(), c.stored.config_id());
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(response.config_id(), "");
      // The refusal's message must not contain the stored config id, e.g. "c1" or "c-team".
      EXPECT_EQ(status.error_message().find(c.stored.config_id()), std::string::npos);
    }
    expect_calls(c.want);
  }
}

// A server started and then stopped yields a URL with nothing behind it. The lookups before the
// lock still run, then the handler stops, without quota calls or CreateDevice.
TEST_F(StartupTest, RegistrationWithoutTheLockCreatesNothing) {
  // Nothing listens there: the lock cannot be taken.
  testing::RedisServer stopped;
  ASSERT_TRUE(stopped.start());
  auto url = stopped.url();
  stopped.stop();
  use_redis(url, pool_connections(), pool_timeout());
  auto [status, response] = startup(startup_request("a1", {"m1"}));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  expect_calls({find_by_agent_id("a1"), find_by_macs({"m1"})});
}

// A small device table behind FindDevices, CreateDevice, ReconfigureDevice and FindDevice, so
// that lookups see what overlapping registrations created. Lookups answer slowly, which lets
// overlapping calls all look before any creates: without the lock each would create.
class DeviceTable {
 public:
  // The handlers capture this, so the table must stay alive while requests are being served. Each
  // handler takes mu_, since the server answers from several threads.
  explicit DeviceTable(testing::FakeBackend& backend) {
    backend.set_handler(testing::kFindDevices, [this](const testing::Call& call) {
      auto filter = call.request_as<pb::FindDevicesRequest>().filter();
      pb::FindDevicesResponse found;
      std::lock_guard lock(mu_);
      for (const auto& d : devices_) {
        // find_device never sets an owner filter, so that branch serves the other FindDevices
        // callers. A filter with none of the three fields matches nothing.
        bool match = filter.has_agent_id()           ? d.agent_id() == filter.agent_id()
                     : filter.mac_addrs_size() > 0   ? std::any_of(filter.mac_addrs().begin(), filter.mac_addrs().end(),
                                                                   [&](const std::string& m) {
                                                                   return std::find(d.mac_addrs().begin(),
                                                                                    d.mac_addrs().end(),
                                                                                    m) != d.mac_addrs().end();
                                                                 })
                     : filter.has_owner_account_id() ? d.owner_account_id() == filter.owner_account_id()
                                                     : false;
        if (match) *found.add_devices() = d;
      }
      auto answer = Answer::of(found);
      // The wait in the lookups that lets overlapping requests all look before any of them
      // creates.
      answer.delay = 20ms;
      return answer;
    });
    backend.set_handler(testing::kCreateDevice, [this](const testing::Call& call) {
      auto d = call.request_as<pb::CreateDeviceRequest>().device();
      std::lock_guard lock(mu_);
      // Ids follow the table's size: the first device is d1, the second d2. Nothing is ever
      // removed, so ids stay unique.
      d.set_id("d" + std::to_string(devices_.size() + 1));
      devices_.push_back(d);
      pb::CreateDeviceResponse r;
      *r.mutable_device() = d;
      return Answer::of(r);
    });
    // Always reports a reconfiguration, so the handler re-reads the device and answers the id set
    // here, e.g. "c-d1" for d1.
    backend.set_handler(testing::kReconfigureDevice, [this](const testing::Call& call) {
      auto id = call.request_as<reconfig::v1::ReconfigureDeviceRequest>().device_id();
      std::lock_guard lock(mu_);
      for (auto& d : devices_) {
        if (d.id() == id) d.set_config_id("c-" + id);
      }
      return reconfigured(true);
    });
    // An unknown id leaves the response without a device, which the handler turns into INTERNAL.
    backend.set_handler(testing::kFindDevice, [this](const testing::Call& call) {
      auto id = call.request_as<pb::FindDeviceRequest>().id();
      std::lock_guard lock(mu_);
      pb::FindDeviceResponse r;
      for (const auto& d : devices_) {
        if (d.id() == id) *r.mutable_device() = d;
      }
      return Answer::of(r);
    });
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return devices_.size();
  }

 private:
  // Mutable so that the const size() can still lock it.
  mutable std::mutex mu_;
  std::vector<pb::Device> devices_;
};

// Runs the requests at the same time, each on its own thread and connection's stream.
std::vector<std::pair<grpc::Status, agent::v2::StartupResponse>> overlapping(
    agent::v2::Agent::Stub& stub, const std::vector<agent::v2::StartupRequest>& requests) {
  // Sized up front so each thread writes only its own slot. The joins below finish all writes
  // before the results are read.
  std::vector<std::pair<grpc::Status, agent::v2::StartupResponse>> results(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      // Every request comes from u1, so all of them contend for the same registration lock key.
      context.AddMetadata("currentuserid", "u1");
      results[i].first = stub.Startup(&context, requests[i], &results[i].second);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// Both requests miss outside the lock. The one that takes the lock second finds d1 by agent id on
// its repeated lookup and creates nothing, so the table holds one device.
TEST_F(StartupTest, OverlappingStartupsOfOneNewAgentCreateOneDevice) {
  DeviceTable table(backend_);
  auto results = overlapping(*stub_, {startup_request("a1", {"m1"}), startup_request("a1", {"m1"})});
  EXPECT_EQ(table.size(), 1u);
  for (const auto& [status, response] : results) {
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.config_id(), "c-d1");
  }
}

// Eight distinct agents with a limit of three. Under the lock each quota count sees the devices
// created before it, so exactly three are created and the other five fail the quota with
// FAILED_PRECONDITION.
TEST_F(StartupTest, OverlappingRegistrationsOfOneUserStayWithinThePlan) {
  DeviceTable table(backend_);
  pb::FindPlanResponse plan;
  plan.mutable_plan()->set_id("plan-sm");
  plan.mutable_plan()->set_metadata_json(R"({"maxDevices":3})");
  backend_.set_default(testing::kFindPlan, Answer::of(plan));
  std::vector<agent::v2::StartupRequest> requests;
  for (int i = 0; i < 8; ++i) {
    requests.push_back(startup_request("a" + std::to_string(i), {"m" + std::to_string(i)}));
  }
  auto results = overlapping(*stub_, requests);
  EXPECT_EQ(table.size(), 3u);
  int created = 0;
  for (const auto& [status, response] : results) {
    if (status.ok()) {
      ++created;
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
    }
  }
  EXPECT_EQ(created, 3);
}

}  // namespace
}  // namespace tarvex::agent_server::v2
