// Tunnel and TunnelRpc against a real redis-server, a fake store and real agent streams, with
// the time constants shortened.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "dispatch.h"
#include "answering_agent.h"
#include "fake_backend.h"
#include "json/tunnel_json.h"
#include "redis.h"
#include "redis_server.h"
#include "runtime.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"

namespace tarvex::agent_server::v2 {
namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using namespace std::chrono_literals;
using testing::Answer;
using testing::AnsweringAgent;

// Deadline for every tunnel and call opened by these tests and for server shutdown. It is far
// longer than the shortened heartbeat and answer waits, so a status seen within it comes from the
// server and not from this client deadline.
constexpr auto kWait = 20s;

// Redis is started once per suite and shared by every test. Each test gets its own pool over it,
// an emptied keyspace, an AgentService backed by the fake backend, and a gRPC server on a port the
// OS picks.
class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new testing::RedisServer();
    // On failure the server's log is attached to the assertion message.
    ASSERT_TRUE(redis_->start()) << redis_->log();
  }
  static void TearDownTestSuite() { delete redis_; }

  void SetUp() override {
    auto client = parse_redis_url(redis_->url());
    ASSERT_TRUE(client.ok());
    pool_ = std::make_shared<redis::Pool>(runtime_.executor(), *client);
    // FLUSHALL empties the shared server so that inbox answers with a 60-second expiry left by an
    // earlier test cannot show up in this test's KEYS or GET checks.
    ASSERT_TRUE(command({"FLUSHALL"}).ok());
    // One channel to the fake backend serves as both the reconfig and the store channel, so every
    // backend call lands in backend_.calls().
    auto backend_channel = grpc::CreateChannel(backend_.address(), grpc::InsecureChannelCredentials());
    auto server_object = std::make_shared<AgentGrpcServerV2>();
    server_object->redis_client = *client;
    server_object->redis_pool = pool_;
    server_object->message_counter = new_message_counter();
    server_object->reconfig_channel = backend_channel;
    server_object->store_channel = backend_channel;
    // Keeps the same counter the service uses, so the TunnelRpc test can compare the ids the
    // server assigns against the counter's value.
    counter_ = server_object->message_counter;
    AgentService::Options options;
    // A 300 ms heartbeat lets the unbound-tunnel test collect three heartbeats in about a second.
    options.tunnel.heartbeat_interval = 300ms;
    options.tunnel_rpc.poll_interval = 20ms;
    // answer_wait() is called from SetUp and not from the constructor, so an override in a
    // subclass such as TunnelRelayLoadTest takes effect.
    options.tunnel_rpc.answer_wait = answer_wait();
    service_ = std::make_unique<AgentService>(runtime_.executor(), server_object, options);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the OS choose; BuildAndStart writes the chosen port into `port`, and the stub
    // below connects to it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = agent::Agent::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                      grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // Calls still open after kWait are cancelled. Wait blocks until the handlers have returned,
    // before the service and the pool they use are destroyed.
    server_->Shutdown(std::chrono::system_clock::now() + kWait);
    server_->Wait();
  }

  // Short, so that a relay without an answer ends quickly.
  virtual std::chrono::milliseconds answer_wait() const { return 1500ms; }

  // Runs the pool's command coroutine on the runtime's executor and blocks the calling test thread
  // on the future until the reply arrives.
  StatusOr<redis::Reply> command(std::vector<std::string> args) {
    return boost::asio::co_spawn(runtime_.executor(), pool_->command(std::move(args)), boost::asio::use_future).get();
  }

  // PUBSUB NUMSUB answers [channel, count]. An error or any other shape gives -1, which never
  // equals a wanted count, so wait_for_subscribers keeps polling instead of matching by accident.
  std::int64_t subscribers(const std::string& channel) {
    auto reply = command({"PUBSUB", "NUMSUB", channel});
    return reply.ok() && reply->elements.size() == 2 ? reply->elements[1].integer : -1;
  }

  // Redis gives no event for a subscription appearing or going away: poll it, bounded.
  bool wait_for_subscribers(const std::string& channel, std::int64_t n) {
    // 400 polls 25 ms apart bound the wait at about 10 s, half of kWait.
    for (int i = 0; i < 400; ++i) {
      if (subscribers(channel) == n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Every device is attached to agent-1; only the owner differs, and that decides who may bind or
  // relay.
  static store::Device device(const std::string& id, const std::string& owner) {
    store::Device d;
    d.set_id(id);
    d.set_agent_id("agent-1");
    d.set_owner_account_id(owner);
    return d;
  }

  // A default answer: every FindDevices call gets this same list, whatever agent id the request
  // filters on.
  void answer_find_devices(std::vector<store::Device> devices) {
    store::FindDevicesResponse found;
    for (auto& d : devices) *found.add_devices() = std::move(d);
    backend_.set_default(testing::kFindDevices, Answer::of(found));
  }

  // The context is held by unique_ptr so its address stays fixed when an Agent is returned by
  // value, because the stream keeps using it.
  struct Agent {
    std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReaderWriter<agent::TunnelAgentToServer, agent::TunnelServerToAgent>> stream;
    agent::TunnelServerToAgent read() {
      agent::TunnelServerToAgent m;
      // EXPECT rather than ASSERT because the helper returns a value; once the stream has ended
      // the result is an empty message.
      EXPECT_TRUE(stream->Read(&m));
      return m;
    }
    // Reads until a message other than a heartbeat arrives.
    agent::TunnelServerToAgent read_skipping_heartbeats() {
      // An empty message from a closed stream has no noop_request, so this loop also stops when
      // the server ends the call.
      for (;;) {
        auto m = read();
        if (!m.has_noop_request()) return m;
      }
    }
  };

  // An empty user sends no currentuserid metadata at all, rather than an empty value.
  Agent open_tunnel(const std::string& user = "") {
    Agent a;
    a.context->set_deadline(std::chrono::system_clock::now() + kWait);
    if (!user.empty()) a.context->AddMetadata("currentuserid", user);
    a.stream = stub_->Tunnel(a.context.get());
    return a;
  }

  // Binding the tunnel to an agent is what makes the server look up the agent's devices through
  // FindDevices.
  static agent::TunnelAgentToServer bind_message(const std::string& agent_id) {
    agent::TunnelAgentToServer m;
    m.set_id(1);
    m.mutable_set_agent_id_request()->set_agent_id(agent_id);
    return m;
  }

  // Shared by every test in the suite; created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline testing::RedisServer* redis_ = nullptr;
  // Declared before the pool, service and server, so it is destroyed after all of them.
  Runtime runtime_{2};
  testing::FakeBackend backend_;
  std::shared_ptr<redis::Pool> pool_;
  std::shared_ptr<MessageCounter> counter_;
  std::unique_ptr<AgentService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<agent::Agent::Stub> stub_;
};

TEST_F(TunnelTest, UnboundTunnelSendsHeartbeatsAndAnswersNoops) {
  // The first message is a heartbeat the server sends on its own initiative, so it answers no id.
  auto agent = open_tunnel("u1");
  auto first = agent.read();
  ASSERT_TRUE(first.has_noop_request());
  EXPECT_FALSE(first.has_response_to_id());

  agent::TunnelAgentToServer ping;
  ping.set_id(7);
  ping.mutable_noop_request();
  ASSERT_TRUE(agent.stream->Write(ping));
  std::uint64_t last_id = first.id();
  bool answered = false;
  int heartbeats = 1;
  // Runs until the ping has been answered and three heartbeats, the first one included, have
  // arrived. Heartbeats and answers share one strictly increasing id sequence.
  while (!answered || heartbeats < 3) {
    auto m = agent.read();
    EXPECT_GT(m.id(), last_id) << "ids on one tunnel strictly increase";
    last_id = m.id();
    if (m.has_noop_response()) {
      EXPECT_EQ(m.response_to_id(), 7u);
      answered = true;
    } else {
      EXPECT_TRUE(m.has_noop_request());
      ++heartbeats;
    }
  }
  // An answer before binding is not stored.
  agent::TunnelAgentToServer early;
  // Answers response id 3 before any binding, so there is no device to file the answer under.
  early.set_id(8);
  early.set_response_to_id(3);
  early.mutable_noop_response();
  ASSERT_TRUE(agent.stream->Write(early));
  agent.stream->WritesDone();
  // Closing the client's side ends the call with an OK status.
  EXPECT_TRUE(agent.stream->Finish().ok());
  auto keys = command({"KEYS", "*"});
  ASSERT_TRUE(keys.ok());
  // SetUp emptied Redis and no binding happened, so an empty keyspace proves the early answer was
  // dropped. An empty call list proves the backend was never asked about devices.
  EXPECT_TRUE(keys->elements.empty());
  EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(TunnelTest, BoundTunnelForwardsOutboxAndStoresAnswers) {
  // After the bind, the test expects the computer-system request first and then the
  // ethernet-interfaces request, read in that order past heartbeats.
  answer_find_devices({device("D1", "u1"), device("D2", "u1")});
  auto agent = open_tunnel("u1");
  ASSERT_TRUE(agent.stream->Write(bind_message("agent-1")));
  auto system_request = agent.read_skipping_heartbeats();
  EXPECT_TRUE(system_request.has_get_redfish_computer_system_request());
  auto interfaces_request = agent.read_skipping_heartbeats();
  EXPECT_TRUE(interfaces_request.has_get_redfish_ethernet_interfaces_request());
  ASSERT_TRUE(wait_for_subscribers("d:tunnelOutbox:D1", 1));
  // The first backend call is the device lookup, filtered by the agent id from the bind message.
  auto find = backend_.calls().at(0).request_as<store::FindDevicesRequest>();
  EXPECT_EQ(find.filter().agent_id(), "agent-1");

  // An outbox message reaches the agent unchanged, ids included.
  const std::string published = R"({"id":"9000","responseToId":"3","collectMetricsRequest":{}})";
  // The published id 9000 and response id 3 reach the agent as they are and are not replaced by
  // ids from the tunnel's own sequence.
  ASSERT_TRUE(command({"PUBLISH", "d:tunnelOutbox:D1", published}).ok());
  auto forwarded = agent.read_skipping_heartbeats();
  EXPECT_EQ(forwarded.id(), 9000u);
  EXPECT_EQ(forwarded.response_to_id(), 3u);
  EXPECT_TRUE(forwarded.has_collect_metrics_request());

  // An answer is stored under the bound device with the exact JSON and a 60-second expiry.
  agent::TunnelAgentToServer answer;
  answer.set_id(12);
  answer.set_response_to_id(42);
  answer.mutable_noop_response();
  ASSERT_TRUE(agent.stream->Write(answer));
  // A ping after it proves the answer was handled (the handler is sequential).
  agent::TunnelAgentToServer ping;
  ping.set_id(13);
  ping.mutable_noop_request();
  ASSERT_TRUE(agent.stream->Write(ping));
  // Heartbeats may come between; the first noop_response is the answer to ping 13.
  for (;;) {
    auto m = agent.read();
    if (m.has_noop_response()) break;
  }
  // Answers are filed under the key d:tunnelInbox:<bound device>:<response_to_id>, and the whole
  // envelope, its own id included, is stored as JSON.
  auto stored = command({"GET", "d:tunnelInbox:D1:42"});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->text, R"({"id":"12","responseToId":"42","noopResponse":{}})");
  auto ttl = command({"TTL", "d:tunnelInbox:D1:42"});
  ASSERT_TRUE(ttl.ok());
  // The bounds allow a few seconds to pass between the SET and this TTL read.
  EXPECT_GT(ttl->integer, 55);
  EXPECT_LE(ttl->integer, 60);

  // An answer that cannot be written as JSON is neither stored nor dispatched.
  agent::TunnelAgentToServer bad;
  bad.set_id(14);
  bad.set_response_to_id(43);
  bad.mutable_get_redfish_ethernet_interfaces_response()->add_interfaces()->set_ethernet_interface_type(
      static_cast<agent::EthernetInterfaceType>(7));
  ASSERT_TRUE(agent.stream->Write(bad));
  ping.set_id(15);
  // Ping 15 marks the point past the bad answer; the loop matches its response id so that no other
  // noop_response can stop it.
  ASSERT_TRUE(agent.stream->Write(ping));
  for (;;) {
    auto m = agent.read();
    if (m.has_noop_response() && m.response_to_id() == 15) break;
  }
  auto not_stored = command({"GET", "d:tunnelInbox:D1:43"});
  ASSERT_TRUE(not_stored.ok());
  EXPECT_EQ(not_stored->type, redis::Reply::Type::Nil);
  for (const auto& method : backend_.methods_called()) {
    EXPECT_NE(method, testing::kUpsertRedfishEthernetInterfaces) << "an unwritable answer is not dispatched";
  }

  agent.stream->WritesDone();
  EXPECT_TRUE(agent.stream->Finish().ok());
  // Finishing the tunnel drops its outbox subscription. D2 must have no subscriber left either.
  EXPECT_TRUE(wait_for_subscribers("d:tunnelOutbox:D1", 0));
  EXPECT_EQ(subscribers("d:tunnelOutbox:D2"), 0);
}

TEST_F(TunnelTest, UnreadableOutboxPayloadEndsTheTunnel) {
  answer_find_devices({device("D1", "u1")});
  // Each payload gets a fresh tunnel. Both payloads are ones the server cannot read.
  for (std::string payload : {std::string("not json"), std::string("\xff\xfe")}) {
    auto agent = open_tunnel("u1");
    ASSERT_TRUE(agent.stream->Write(bind_message("agent-1")));
    ASSERT_TRUE(wait_for_subscribers("d:tunnelOutbox:D1", 1));
    ASSERT_TRUE(command({"PUBLISH", "d:tunnelOutbox:D1", payload}).ok());
    // The agent sends nothing more; the server ends the call on its own.
    agent::TunnelServerToAgent m;
    // Drains whatever the server still sends until it closes the stream. The final status is OK,
    // not an error.
    while (agent.stream->Read(&m)) {
    }
    EXPECT_TRUE(agent.stream->Finish().ok());
    // Subscribers must return to 0 before the next iteration waits for 1 again, so the second
    // tunnel cannot be confused with the first.
    EXPECT_TRUE(wait_for_subscribers("d:tunnelOutbox:D1", 0));
  }
}

TEST_F(TunnelTest, CallerNotEntitledCannotBind) {
  answer_find_devices({device("D1", "owner")});
  // Both a different user and a missing currentuserid are refused here. Compare TunnelRpc, where a
  // missing user counts as an internal caller and is allowed.
  for (std::string user : {"intruder", ""}) {
    auto agent = open_tunnel(user);
    ASSERT_TRUE(agent.stream->Write(bind_message("agent-1")));
    agent::TunnelServerToAgent m;
    while (agent.stream->Read(&m)) {
      EXPECT_TRUE(m.has_noop_request()) << "no Redfish request for a refused binding";
    }
    EXPECT_TRUE(agent.stream->Finish().ok());
    EXPECT_EQ(subscribers("d:tunnelOutbox:D1"), 0);
  }
}

TEST_F(TunnelTest, TunnelRpcRoundTripsThroughTheAgent) {
  // The fake backend locates D1 as owned by u1, and that is what TunnelRpc's permission check
  // sees.
  backend_.set_default(testing::kFindDevices, [] {
    store::FindDevicesResponse found;
    *found.add_devices() = device("D1", "u1");
    return Answer::of(found);
  }());
  store::LocateDeviceResponse located;
  *located.mutable_device() = device("D1", "u1");
  backend_.set_default(testing::kLocateDevice, Answer::of(located));

  // -100 means "answer with a bus list". The value is atomic because the agent's callback runs on
  // a gRPC thread while this test changes it between calls.
  std::atomic<int> error_code{-100};
  AnsweringAgent agent_side(*stub_, [&](const agent::TunnelServerToAgent& request) {
    agent::TunnelAgentToServer reply;
    reply.set_id(request.id() + 1);
    if (error_code != -100) {
      reply.mutable_error()->set_code(error_code);
      reply.mutable_error()->set_message("agent says no");
    } else {
      reply.mutable_find_i2c_busses_response()->add_adapters()->set_name("i2c-1");
    }
    return reply;
  });
  ASSERT_TRUE(wait_for_subscribers("d:tunnelOutbox:D1", 1));

  // with_request=false leaves the envelope unset. A reset_type of 0 or more sends a Redfish reset
  // carrying that raw enum value instead of a bus scan.
  auto call = [&](const std::string& user, bool with_request = true, int reset_type = -1) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kWait);
    if (!user.empty()) context.AddMetadata("currentuserid", user);
    agent::TunnelRpcRequest request;
    request.set_device_id("D1");
    if (with_request) {
      request.mutable_request()->set_id(123456);  // the caller's own id is replaced
      if (reset_type >= 0) {
        request.mutable_request()->mutable_redfish_reset_request()->set_reset_type(
            static_cast<agent::ResetType>(reset_type));
      } else {
        request.mutable_request()->mutable_find_i2c_busses_request();
      }
    }
    agent::TunnelRpcResponse response;
    auto status = stub_->TunnelRpc(&context, request, &response);
    return std::make_pair(status, response);
  };

  // The server replaces the caller's id 123456 with one taken from the counter, so the answer's
  // response_to_id is at least the counter's value read before the call.
  auto before = counter_->load();
  auto [ok, response] = call("u1");
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(response.response().find_i2c_busses_response().adapters(0).name(), "i2c-1");
  EXPECT_GE(response.response().response_to_id(), before);
  EXPECT_NE(response.response().response_to_id(), 123456u);

  // Without currentUserID the call comes from inside the service and proceeds.
  EXPECT_TRUE(call("").first.ok());

  struct ErrorCase {
    int code;
    grpc::StatusCode want;
  };
  // The agent's error code 5 comes back as gRPC's NOT_FOUND, while 99 and -1, which lie outside
  // gRPC's codes, come back as UNKNOWN. In every case the agent's message is kept verbatim.
  for (auto c : {ErrorCase{5, grpc::StatusCode::NOT_FOUND}, ErrorCase{99, grpc::StatusCode::UNKNOWN},
                 ErrorCase{-1, grpc::StatusCode::UNKNOWN}}) {
    error_code = c.code;
    auto [status, unused] = call("u1");
    EXPECT_EQ(status.error_code(), c.want) << c.code;
    EXPECT_EQ(status.error_message(), "agent says no");
  }

  // Refused before anything is published: no request, an unwritable enum, another user.
  auto published_before = command({"PUBSUB", "NUMSUB", "d:tunnelOutbox:D1"});
  EXPECT_EQ(call("u1", false).first.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The counter moves by exactly one for the bad-enum call: an id is taken before the request
  // fails to encode, and the call fails with INTERNAL.
  auto counter_before = counter_->load();
  auto [bad_enum, unused1] = call("u1", true, 99);
  EXPECT_EQ(bad_enum.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad_enum.error_message(), "Invalid variant 99");
  EXPECT_EQ(counter_->load(), counter_before + 1);
  // u1 owns D1, so any other user is refused.
  EXPECT_EQ(call("intruder").first.error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

// No agent ever binds, so nothing answers the published request. The call ends after answer_wait
// (1.5 s) with DEADLINE_EXCEEDED from the server, long before the 20 s client deadline.
TEST_F(TunnelTest, TunnelRpcWithoutAnAgentTimesOut) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  agent::TunnelRpcRequest request;
  request.mutable_request()->mutable_noop_request();  // empty device id, used as is
  agent::TunnelRpcResponse response;
  auto status = stub_->TunnelRpc(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "Failed to receive a response from agent");
}

}  // namespace
}  // namespace tarvex::agent_server::v2

namespace tarvex::agent_server::v2 {
namespace {

// Many relays at once under a sanitizer build need more than the short wait.
class TunnelRelayLoadTest : public TunnelTest {
 protected:
  // Each relay's client deadline is twice this value, 50 s, so an answer that is slow but arrives
  // still counts.
  std::chrono::milliseconds answer_wait() const override { return 25s; }
};

// Two servers share one Redis, as two processes would (each with its own message counter): a
// relay through either reaches agents whose tunnels the other holds, and every caller gets the
// answer to its own request.
TEST_F(TunnelRelayLoadTest, RelaysAcrossServersGetTheirOwnAnswers) {
  // 1000 relays over 50 agents give each agent 20 requests.
  constexpr int kAgents = 50;
  constexpr int kRelays = 1000;
  // Each agent's single device is named after it, for example agent-7 gets dev-agent-7, owned by
  // u1.
  backend_.set_handler(testing::kFindDevices, [](const testing::Call& call) {
    auto request = call.request_as<store::FindDevicesRequest>();
    store::FindDevicesResponse found;
    auto* d = found.add_devices();
    d->set_id("dev-" + request.filter().agent_id());
    d->set_owner_account_id("u1");
    return Answer::of(found);
  });

  // The second server: its own service object and counter over the same Redis and backend.
  auto client = parse_redis_url(redis_->url());
  ASSERT_TRUE(client.ok());
  auto other_object = std::make_shared<AgentGrpcServerV2>();
  other_object->redis_client = *client;
  other_object->redis_pool = std::make_shared<redis::Pool>(runtime_.executor(), *client);
  other_object->message_counter = new_message_counter();
  auto backend_channel = grpc::CreateChannel(backend_.address(), grpc::InsecureChannelCredentials());
  other_object->reconfig_channel = backend_channel;
  other_object->store_channel = backend_channel;
  AgentService::Options options;
  options.tunnel_rpc.poll_interval = 20ms;
  options.tunnel_rpc.answer_wait = answer_wait();
  AgentService other_service(runtime_.executor(), other_object, options);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&other_service);
  auto other_server = builder.BuildAndStart();
  ASSERT_NE(other_server, nullptr);
  auto other_stub = agent::Agent::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  // Agents answer a bus scan with the bus they were asked about, so each answer names its request.
  std::vector<std::unique_ptr<AnsweringAgent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    // Even-numbered agents hold tunnels on the fixture's server and odd-numbered ones on the
    // second server.
    auto& stub = i % 2 == 0 ? *stub_ : *other_stub;
    agents.push_back(std::make_unique<AnsweringAgent>(
        stub,
        [](const agent::TunnelServerToAgent& request) {
          agent::TunnelAgentToServer reply;
          // The answer's only address is the bus number from the request, so each answer
          // identifies the relay that asked for it.
          reply.mutable_find_i2c_components_response()->add_addresses(request.find_i2c_components_request().bus());
          return reply;
        },
        "agent-" + std::to_string(i)));
  }
  for (int i = 0; i < kAgents; ++i) {
    // Relays start only after every device's outbox has its subscriber; otherwise an early publish
    // would reach nobody.
    ASSERT_TRUE(wait_for_subscribers("d:tunnelOutbox:dev-agent-" + std::to_string(i), 1)) << i;
  }

  // Each Relay sits behind a unique_ptr so its address stays fixed while the vector grows; the
  // async callback refers to it.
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
    relay.context.set_deadline(std::chrono::system_clock::now() + 2 * answer_wait());
    // Relay k goes to device k % 50 with bus k, and through the fixture's server when k % 3 == 0.
    // For example, k=2 goes in through the second server to agent 2, whose tunnel the fixture's
    // server holds, while k=3 goes the other way, to odd agent 3.
    relay.request.set_device_id("dev-agent-" + std::to_string(k % kAgents));
    relay.request.mutable_request()->mutable_find_i2c_components_request()->set_bus(k);
    auto& stub = k % 3 == 0 ? *stub_ : *other_stub;
    stub.async()->TunnelRpc(&relay.context, &relay.request, &relay.response, [&relay, &done](grpc::Status s) {
      relay.status = std::move(s);
      done.count_down();
    });
  }
  // Blocks until all 1000 completion callbacks have run, whatever their status.
  done.wait();
  for (int k = 0; k < kRelays; ++k) {
    ASSERT_TRUE(relays[k]->status.ok()) << k << ": " << relays[k]->status.error_message();
    const auto& answer = relays[k]->response.response().find_i2c_components_response();
    ASSERT_EQ(answer.addresses_size(), 1) << k;
    EXPECT_EQ(answer.addresses(0), static_cast<std::uint32_t>(k)) << "relay " << k << " got another's answer";
  }
  // The agents' tunnels are closed before the second server shuts down, so its shutdown does not
  // wait on open streams.
  agents.clear();
  other_server->Shutdown(std::chrono::system_clock::now() + kWait);
  other_server->Wait();
}

}  // namespace
}  // namespace tarvex::agent_server::v2
