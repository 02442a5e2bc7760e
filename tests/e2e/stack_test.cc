// The whole stack with the real binaries: the development store, a real redis-server, server
// processes and simulated agents walking the whole road, as a user running `make run` would.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "redis_server.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace tarvex::testing {
namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using namespace std::chrono_literals;

// Generous: the sanitizer build runs everything several times slower.
constexpr auto kWait = 90s;

// Each test gets a fresh temporary directory, a redis server and a development store. Servers and
// simulators started later are owned by processes_ until TearDown.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array; it is then
    // copied into dir_.
    char dir_template[] = "/tmp/tarvex-stack-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    ASSERT_TRUE(redis_.start()) << redis_.log();
    // Both ports are chosen once and kept, so a store restarted by start_store comes back on the
    // addresses the servers were given.
    store_port_ = free_port();
    reconfig_port_ = free_port();
    start_store();
  }

  void TearDown() override {
    // Servers and simulators are dropped first, then the store they call. Only after that is the
    // directory holding the database removed.
    processes_.clear();
    store_process_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start_store() {
    // The database file lives in the test directory, so a restarted store reopens the same data.
    store_process_ = std::make_unique<ChildProcess>(
        build_dir() + "/devtools/devstore/tarvex-devstore",
        std::vector<std::string>{"--store-port", std::to_string(store_port_), "--reconfig-port",
                                 std::to_string(reconfig_port_), "--db", dir_ + "/store.sqlite3"},
        std::map<std::string, std::string>{});
    // Blocks until the store prints its readiness line, printing the captured stderr on timeout.
    ASSERT_TRUE(store_process_->wait_for_stderr("Serving", kWait)) << store_process_->stderr_text();
  }

  void stop_store() {
    // Stops with SIGTERM and requires exit code 0, so the store must shut down cleanly rather than
    // just end.
    store_process_->kill(SIGTERM);
    ASSERT_EQ(store_process_->wait_exit(kWait), 0) << store_process_->stderr_text();
  }

  std::string store_address() const { return "127.0.0.1:" + std::to_string(store_port_); }

  // A server process; returns its port once it accepts connections.
  int start_server() {
    const int port = free_port();
    auto& server = *processes_.emplace_back(std::make_unique<ChildProcess>(
        build_dir() + "/agent_server/tarvex-agent-server-new", std::vector<std::string>{"--systemd"},
        std::map<std::string, std::string>{{"STORE_URL", "http://" + store_address()},
                                           {"RECONFIG_URL", "http://127.0.0.1:" + std::to_string(reconfig_port_)},
                                           {"REDIS_URL", redis_.url()},
                                           {"PORT", std::to_string(port)}}));
    // An expectation rather than an assertion, because gtest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_TRUE(server.wait_for_stderr("Listening on", kWait)) << server.stderr_text();
    // The line comes just before the listener opens.
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kWait));
    return port;
  }

  // The unique_ptr keeps the process at a fixed address while the vector grows, so the returned
  // reference stays valid until TearDown.
  ChildProcess& simulator(std::vector<std::string> args) {
    return *processes_.emplace_back(std::make_unique<ChildProcess>(
        build_dir() + "/devtools/agent-sim/tarvex-agent-sim", std::move(args), std::map<std::string, std::string>{}));
  }

  // agent id -> device id, from the simulator's devices file.
  std::map<std::string, std::string> devices_of_run(const std::string& file) {
    // Each entry is read as four words: the second is the agent id and the fourth the device id.
    // Reading stops at the first entry that does not fit, and a repeated agent id keeps its last
    // device.
    std::map<std::string, std::string> devices;
    std::ifstream in(file);
    std::string agent_word, agent_id, device_word, device_id;
    while (in >> agent_word >> agent_id >> device_word >> device_id) devices[agent_id] = device_id;
    return devices;
  }

  // How many devices the store holds for an agent id.
  int devices_with_agent_id(const std::string& agent_id) {
    // Counting devices by agent id shows whether an agent was registered more than once.
    auto stub = store::Store::NewStub(grpc::CreateChannel(store_address(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    store::FindDevicesRequest request;
    request.mutable_filter()->set_agent_id(agent_id);
    store::FindDevicesResponse response;
    auto status = stub->FindDevices(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.devices_size();
  }

  static grpc::Status store_metrics(int port, const std::string& agent_id) {
    auto stub = agent::Agent::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    // The ten-second deadline keeps a call from hanging the test while the server cannot reach its
    // store.
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    agent::StoreMetricsRequest request;
    request.set_agent_id(agent_id);
    request.add_metric_families()->set_name("e2e_probe");
    agent::StoreMetricsResponse response;
    return stub->StoreMetrics(&context, request, &response);
  }

  std::string dir_;
  RedisServer redis_;
  int store_port_ = 0;
  int reconfig_port_ = 0;
  std::unique_ptr<ChildProcess> store_process_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

// The ids e2e-0 to e2e-19 come from the prefix plus an index, which the final loop relies on to
// find exactly one device per agent.
TEST_F(StackTest, TwentyAgentsWalkTheWholeRoadWithoutAnError) {
  const int port = start_server();
  auto& sim = simulator({"run", "--server", "127.0.0.1:" + std::to_string(port), "--agents", "20", "--id-prefix",
                         "e2e", "--duration", "15s", "--metrics-interval", "2s", "--ramp", "1s"});
  // Waiting for the bound line first gives a clear failure if binding stalls, before waiting for
  // the exit.
  ASSERT_TRUE(sim.wait_for_stdout("all agents bound", kWait)) << sim.stdout_text() << sim.stderr_text();
  ASSERT_EQ(sim.wait_exit(kWait), 0) << sim.stdout_text() << sim.stderr_text();
  const auto summary = sim.stdout_text();
  EXPECT_NE(summary.find("agents: 20 started, 20 registered, 20 bound"), std::string::npos) << summary;
  EXPECT_NE(summary.find("; errors: 0\n"), std::string::npos) << summary;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(devices_with_agent_id("e2e-" + std::to_string(i)), 1) << i;
}

TEST_F(StackTest, TunnelRpcThroughOneProcessReachesAnAgentOnTheOther) {
  // Agents connect only to the first server and the call goes through the second, so the reply has
  // to cross between the two processes.
  const int holding = start_server();
  const int relaying = start_server();
  const auto devices_file = dir_ + "/devices.txt";
  auto& sim = simulator({"run", "--server", "127.0.0.1:" + std::to_string(holding), "--agents", "2", "--id-prefix",
                         "e2e", "--store", store_address(), "--devices-file", devices_file});
  ASSERT_TRUE(sim.wait_for_stdout("all agents bound", kWait)) << sim.stdout_text() << sim.stderr_text();
  // The devices file maps agent ids to device ids, so the call can address the device of agent
  // e2e-1.
  const auto devices = devices_of_run(devices_file);
  ASSERT_EQ(devices.size(), 2u);

  auto& rpc = simulator({"rpc", "--server", "127.0.0.1:" + std::to_string(relaying), "--device",
                         devices.at("e2e-1"), "--redfish-computer-system"});
  ASSERT_EQ(rpc.wait_exit(kWait), 0) << rpc.stdout_text() << rpc.stderr_text();
  EXPECT_NE(rpc.stdout_text().find("getRedfishComputerSystemResponse"), std::string::npos) << rpc.stdout_text();

  // This run has no duration, so it must be stopped with SIGINT and must still exit with code 0.
  sim.kill(SIGINT);
  EXPECT_EQ(sim.wait_exit(kWait), 0) << sim.stdout_text() << sim.stderr_text();
}

TEST_F(StackTest, StoreRestartedDuringARunFailsCallsMeanwhileAndRegistersNoAgentTwice) {
  const int port = start_server();
  auto& first = simulator({"run", "--server", "127.0.0.1:" + std::to_string(port), "--agents", "5", "--id-prefix",
                           "e2e", "--metrics-interval", "1s"});
  ASSERT_TRUE(first.wait_for_stdout("all agents bound", kWait)) << first.stdout_text() << first.stderr_text();

  stop_store();
  // While the store is down, the server is expected to answer UNAVAILABLE within the call's
  // deadline.
  EXPECT_EQ(store_metrics(port, "e2e-0").error_code(), grpc::StatusCode::UNAVAILABLE);
  start_store();
  // The server's store channel reconnects on its own, within its back-off.
  grpc::Status status;
  // Retries every 200 ms until the wait runs out; status keeps the last result for the failure
  // message.
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    status = store_metrics(port, "e2e-0");
    if (status.ok()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
  first.kill(SIGINT);
  // Here any exit is accepted, not only exit code 0.
  ASSERT_TRUE(first.wait_exit(kWait).has_value());

  // The same agents start again: each finds its device instead of registering a new one.
  auto& again = simulator({"run", "--server", "127.0.0.1:" + std::to_string(port), "--agents", "5", "--id-prefix",
                           "e2e", "--duration", "5s"});
  ASSERT_EQ(again.wait_exit(kWait), 0) << again.stdout_text() << again.stderr_text();
  // Exactly one device per id after the second run shows that agents found their stored device,
  // which the restarted store kept through the same database file.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(devices_with_agent_id("e2e-" + std::to_string(i)), 1) << i;
}

}  // namespace
}  // namespace tarvex::testing
