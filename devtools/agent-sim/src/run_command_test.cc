// The run mode against an in-process Agent server: the road, the tunnel answers, the report and
// the exit status.
#include "run_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fake_agent_server.h"
#include "fake_backend.h"
#include "tarvex/store/v1/device_ops.pb.h"

namespace tarvex::agent_sim {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgentServer;
namespace agent = tarvex::agent::v2;

// Fast timing; the duration only bounds a run whose stop condition never comes.
RunOptions test_options(const FakeAgentServer& fake, std::uint32_t agents) {
  // A zero ramp starts every agent at once; the 20 s duration only ends a run whose stop condition
  // never holds.
  RunOptions options;
  options.server = fake.address();
  options.agents = agents;
  options.user = "user-7";
  options.id_prefix = "t";
  options.ramp = 0ms;
  options.duration = 20s;
  // AgentTiming fields not named here keep their defaults.
  options.timing = {.metrics_interval = 100ms, .backoff_initial = 20ms, .backoff_max = 100ms};
  return options;
}

// The search restarts one past each hit, so overlapping hits count: "aa" occurs 3 times in "aaaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RunTest : public ::testing::Test {
 protected:
  // One agent until it has answered everything the tunnel asked and reported metrics twice.
  int run_one_agent() {
    auto options = test_options(fake_, 1);
    options.stop_when = [this](const RunReport& report) {
      return fake_.tunnel_answers().size() >= FakeAgentServer::kAnsweredRequests &&
             report.step(Step::StoreMetrics).calls >= 2;
    };
    return run(options, out_, progress_);
  }

  FakeAgentServer fake_;
  std::ostringstream out_, progress_;
};

TEST_F(RunTest, WalksTheRoadInOrderWithTheUserOnEveryCall) {
  // 0 means the run recorded no error on any step.
  EXPECT_EQ(run_one_agent(), 0) << out_.str();

  auto calls = fake_.calls();
  // Six road calls, one Tunnel and at least two StoreMetrics make at least eight.
  ASSERT_GE(calls.size(), 8u);
  // file-a is named twice in the configuration and fetched once; file-b comes from a Lua module.
  const char* road[] = {"Startup", "GetConfig", "GetFileInfo", "StreamFileContents", "GetFileInfo",
                        "StreamFileContents"};
  for (std::size_t i = 0; i < std::size(road); ++i) EXPECT_EQ(calls[i].method, road[i]) << i;
  std::map<std::string, int> later;
  // Calls after the road are counted by method, in any order.
  for (std::size_t i = std::size(road); i < calls.size(); ++i) ++later[calls[i].method];
  EXPECT_EQ(later["Tunnel"], 1);
  EXPECT_GE(later["StoreMetrics"], 2);
  // Only Tunnel and StoreMetrics come later, so the road was never walked a second time.
  EXPECT_EQ(later.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.user, "user-7") << call.method;
    // Only these three methods are checked for the agent id.
    if (call.method == "Startup" || call.method == "Tunnel" || call.method == "StoreMetrics") {
      EXPECT_EQ(call.agent_id, "t-0") << call.method;
    }
  }

  // The readiness line comes first and once; the summary counts what was streamed.
  EXPECT_EQ(out_.str().rfind("all agents bound\n", 0), 0u) << out_.str();
  EXPECT_EQ(occurrences(out_.str(), "all agents bound"), 1u);
  // One agent streams 3009 bytes; the JSON test with two agents expects twice that, 6018.
  EXPECT_NE(out_.str().find("file bytes streamed: 3009\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("agents: 1 started, 1 registered, 1 bound"), std::string::npos) << out_.str();
  // show_progress is false by default, so nothing goes to progress.
  EXPECT_EQ(progress_.str(), "");
}

TEST_F(RunTest, AnswersEveryTunnelRequestNamingItsId) {
  ASSERT_EQ(run_one_agent(), 0) << out_.str();

  std::map<std::uint64_t, agent::TunnelAgentToServer> by_request;
  // emplace returns false on a repeated key, which catches a request answered twice.
  for (const auto& answer : fake_.tunnel_answers()) {
    ASSERT_TRUE(answer.has_response_to_id());
    EXPECT_TRUE(by_request.emplace(answer.response_to_id(), answer).second) << "answered twice";
  }
  // operator[] default-constructs a missing answer, so a request left unanswered fails these
  // checks instead of crashing the test.
  EXPECT_TRUE(by_request[FakeAgentServer::kHeartbeatId].has_noop_response());
  // count() is used here because operator[] would insert the very entry being checked for.
  EXPECT_EQ(by_request.count(FakeAgentServer::kConfigChangedId), 0u) << "a notice is not answered";

  const auto& system = by_request[FakeAgentServer::kComputerSystemId].get_redfish_computer_system_response();
  ASSERT_TRUE(system.has_redfish_computer_system());
  EXPECT_FALSE(system.redfish_computer_system().manufacturer().empty());
  EXPECT_FALSE(system.redfish_computer_system().model().empty());
  EXPECT_FALSE(system.redfish_computer_system().uuid().empty());
  EXPECT_FALSE(system.redfish_computer_system().serial_number().empty());

  // The interfaces carry the MAC addresses the agent registered with.
  auto identity = make_identity("t", 0);
  const auto& interfaces = by_request[FakeAgentServer::kInterfacesId].get_redfish_ethernet_interfaces_response();
  ASSERT_EQ(interfaces.interfaces_size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(interfaces.interfaces(i).mac_address(), identity.macs[i]);
    EXPECT_NE(interfaces.interfaces(i).uefi_device_path().find("PciRoot"), std::string::npos);
  }

  // A request the agent does not handle is still answered, with an UNIMPLEMENTED error.
  EXPECT_EQ(by_request[FakeAgentServer::kNetworkId].error().code(), grpc::StatusCode::UNIMPLEMENTED);

  const auto& collected = by_request[FakeAgentServer::kCollectMetricsId].collect_metrics_response();
  EXPECT_EQ(collected.agent_id(), "t-0");
  std::map<agent::MetricType, int> kinds;
  // Exactly one family of each metric type is expected.
  for (const auto& family : collected.metric_families()) ++kinds[family.field_type()];
  EXPECT_EQ(kinds[agent::GAUGE], 1);
  EXPECT_EQ(kinds[agent::COUNTER], 1);
  EXPECT_EQ(kinds[agent::HISTOGRAM], 1);
}

// Each case gets a fresh fake server and runs three agents, so faults and call records never carry
// over between cases.
TEST(RunFailures, AreCountedByKindRetriedAndMakeTheExitStatusNonZero) {
  struct Case {
    const char* name;
    std::function<void(FakeAgentServer&)> fault;
    const char* kind;
    bool road_retried;  // a failure before the tunnel sends the agent back to Startup
  };
  const Case cases[] = {
      {"GetConfig refused", [](auto& f) { f.fail("GetConfig", {grpc::StatusCode::UNAVAILABLE, "store down"}); },
       "GetConfig: UNAVAILABLE: store down", true},
      {"file shorter than its info", [](auto& f) { f.lie_about_size("file-b"); },
       "StreamFileContents: DATA_LOSS: streamed byte count differs from the file size", true},
      {"file stream failed", [](auto& f) { f.fail("StreamFileContents", {grpc::StatusCode::INTERNAL, "cut"}); },
       "StreamFileContents: INTERNAL: cut", true},
      {"tunnel never bound", [](auto& f) { f.refuse_binding(); },
       "Tunnel: OK: the server ended the tunnel without binding it", true},
      {"metrics refused",
       [](auto& f) { f.fail("StoreMetrics", {grpc::StatusCode::PERMISSION_DENIED, "not yours"}); },
       "StoreMetrics: PERMISSION_DENIED: not yours", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentServer fake;
    c.fault(fake);
    auto options = test_options(fake, 3);
    // The run stops once nine errors have been recorded across the three agents, and the exit
    // status must then be 1.
    options.stop_when = [](const RunReport& report) { return report.total_errors() >= 9; };
    std::ostringstream out, progress;

    EXPECT_EQ(run(options, out, progress), 1);

    // One line for the kind, however many agents hit it, and no other kind.
    EXPECT_EQ(occurrences(out.str(), "error x"), 1u) << out.str();
    // Anchored on ": " and the newline so that only the full kind text matches.
    EXPECT_EQ(occurrences(out.str(), std::string(": ") + c.kind + "\n"), 1u) << out.str();
    std::map<std::string, int> startups;
    for (const auto& call : fake.calls()) {
      if (call.method == "Startup") ++startups[call.agent_id];
    }
    // Every one of the three agents reached Startup at least once.
    EXPECT_EQ(startups.size(), 3u);
    for (const auto& [agent_id, count] : startups) {
      if (c.road_retried) {
        // A failure before the tunnel sends the agent back to Startup; a metrics failure does not,
        // so those agents start exactly once.
        EXPECT_GE(count, 2) << agent_id;
      } else {
        EXPECT_EQ(count, 1) << agent_id;
      }
    }
  }
}

TEST(RunSummary, JsonFileHoldsTheCounts) {
  FakeAgentServer fake;
  auto options = test_options(fake, 2);
  options.json_summary_path = ::testing::TempDir() + "agent_sim_summary.json";
  // Counts StoreMetrics calls across both agents, so the run can stop as soon as two have been
  // made in total.
  options.stop_when = [](const RunReport& report) { return report.step(Step::StoreMetrics).calls >= 2; };
  std::ostringstream out, progress;
  ASSERT_EQ(run(options, out, progress), 0) << out.str();

  std::ifstream file(options.json_summary_path);
  std::stringstream text;
  text << file.rdbuf();
  // rapidjson's Writer puts no spaces in its output, so these exact substrings can be matched;
  // 6018 bytes is two agents at 3009 each.
  for (const char* part : {R"("agents_started":2)", R"("agents_bound":2)", R"("errors":0)", R"("file_bytes":6018)",
                           R"("Startup":{"calls":2,"errors":0)", R"("failures":[])"}) {
    EXPECT_NE(text.str().find(part), std::string::npos) << part << " in " << text.str();
  }
}

TEST(RunDevicesFile, NamesEachAgentsDeviceFromTheStoreBeforeTheReadinessLine) {
  FakeAgentServer fake;
  tarvex::testing::FakeBackend store;
  // Answers every FindDevices with a single device named after the agent id in the filter.
  store.set_handler(tarvex::testing::kFindDevices, [](const tarvex::testing::Call& call) {
    auto request = call.request_as<tarvex::store::v1::FindDevicesRequest>();
    tarvex::store::v1::FindDevicesResponse response;
    response.add_devices()->set_id("device-of-" + request.filter().agent_id());
    return tarvex::testing::Answer::of(response);
  });
  auto options = test_options(fake, 3);
  options.store = store.address();
  options.devices_file = ::testing::TempDir() + "agent_sim_devices.txt";
  std::string devices_at_ready;
  std::ostringstream out, progress;
  // Runs at a tick on the io thread, copying the devices file as soon as the readiness line
  // appears; this shows the lines were written before that line.
  options.stop_when = [&](const RunReport&) {
    if (out.str().find("all agents bound\n") == std::string::npos) return false;
    std::ifstream file(options.devices_file);
    std::stringstream text;
    text << file.rdbuf();
    devices_at_ready = text.str();
    return true;
  };
  ASSERT_EQ(run(options, out, progress), 0) << out.str();

  // A multiset, because lookups can finish in any order.
  std::multiset<std::string> lines;
  std::istringstream text(devices_at_ready);
  for (std::string line; std::getline(text, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::multiset<std::string>{"agent t-0 device device-of-t-0", "agent t-1 device device-of-t-1",
                                               "agent t-2 device device-of-t-2"}));
}

}  // namespace
}  // namespace tarvex::agent_sim
