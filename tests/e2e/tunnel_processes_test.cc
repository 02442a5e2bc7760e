// Two server processes over one Redis, as deployed behind the front end: a TunnelRpc sent to
// either reaches an agent whose tunnel the other holds, and under load every caller gets the
// answer to its own request. Real binaries, a real redis-server, the fake store.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "answering_agent.h"
#include "child_process.h"
#include "fake_backend.h"
#include "redis_server.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"

namespace tarvex::testing {
namespace {

namespace agent = tarvex::agent::v2;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class TunnelProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.start()) << redis_.log();
    // Every agent id names the device "dev-<agent id>", owned by the agents' user.
    backend_.set_handler(kFindDevices, [](const Call& call) {
      tarvex::store::v1::FindDevicesResponse found;
      auto* device = found.add_devices();
      device->set_id("dev-" + call.request_as<tarvex::store::v1::FindDevicesRequest>().filter().agent_id());
      device->set_owner_account_id("u1");
      return Answer::of(found);
    });
    for (auto& server : servers_) {
      server.port = free_port();
      server.process = std::make_unique<ChildProcess>(build_dir() + "/agent_server/tarvex-agent-server-new",
                                                      std::vector<std::string>{"--systemd", "-d"},
                                                      std::map<std::string, std::string>{
                                                          {"STORE_URL", "http://" + backend_.address()},
                                                          {"RECONFIG_URL", "http://" + backend_.address()},
                                                          {"REDIS_URL", redis_.url()},
                                                          {"PORT", std::to_string(server.port)},
                                                      });
      ASSERT_TRUE(server.process->wait_for_stderr("Listening on", kWait)) << server.process->stderr_text();
      // The line comes just before the listener opens.
      auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port), grpc::InsecureChannelCredentials());
      ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kWait));
      server.stub = agent::Agent::NewStub(channel);
    }
  }

  // Waits until the server holding `agent_id`'s tunnel has subscribed to its device's outbox.
  bool wait_bound(std::size_t server, const std::string& agent_id) {
    return servers_[server].process->wait_for_stderr("Subscribed channel_name=d:tunnelOutbox:dev-" + agent_id + "\n",
                                                     kWait);
  }

  struct Server {
    int port = 0;
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<agent::Agent::Stub> stub;
  };
  RedisServer redis_;
  FakeBackend backend_;
  Server servers_[2];
};

// Agents answer a bus scan with the bus they were asked about, so each answer names its request.
agent::TunnelAgentToServer echo_bus(const agent::TunnelServerToAgent& request) {
  agent::TunnelAgentToServer reply;
  reply.mutable_find_i2c_components_response()->add_addresses(request.find_i2c_components_request().bus());
  return reply;
}

TEST_F(TunnelProcessesTest, RelaysThroughEitherProcessReachAgentsOnTheOtherWithTheirOwnAnswers) {
  constexpr int kAgents = 50;
  constexpr int kRelays = 1000;
  std::vector<std::unique_ptr<AnsweringAgent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    const auto agent_id = "agent-" + std::to_string(i);
    agents.push_back(std::make_unique<AnsweringAgent>(*servers_[i % 2].stub, echo_bus, agent_id));
  }
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(wait_bound(i % 2, "agent-" + std::to_string(i))) << i;
  }

  struct Relay {
    grpc::ClientContext context;
    agent::TunnelRpcRequest request;
    agent::TunnelRpcResponse response;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<Relay>> relays;
  std::latch done(kRelays);
  for (int k = 0; k < kRelays; ++k) {
    auto& relay = *relays.emplace_back(std::make_unique<Relay>());
    relay.context.set_deadline(std::chrono::system_clock::now() + 2 * kWait);
    relay.request.set_device_id("dev-agent-" + std::to_string(k % kAgents));
    relay.request.mutable_request()->mutable_find_i2c_components_request()->set_bus(k);
    // Agent k % 50 sits on process (k % 50) % 2; relay k goes through process (k / 50) % 2, so
    // half the relays cross from one process to the other.
    auto& stub = *servers_[(k / kAgents) % 2].stub;
    stub.async()->TunnelRpc(&relay.context, &relay.request, &relay.response, [&relay, &done](grpc::Status s) {
      relay.status = std::move(s);
      done.count_down();
    });
  }
  done.wait();
  for (int k = 0; k < kRelays; ++k) {
    ASSERT_TRUE(relays[k]->status.ok()) << k << ": " << relays[k]->status.error_message();
    const auto& answer = relays[k]->response.response().find_i2c_components_response();
    ASSERT_EQ(answer.addresses_size(), 1) << k;
    EXPECT_EQ(answer.addresses(0), static_cast<std::uint32_t>(k)) << "relay " << k << " got another's answer";
  }
}

}  // namespace
}  // namespace tarvex::testing
