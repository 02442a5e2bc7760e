// TunnelRpc round-trip time with an agent that answers at once, through a real redis-server and
// an in-process server with the production poll interval. Prints p50 and p99, and the same
// figures for a bare PUBLISH + GETDEL round trip on the same Redis as the baseline.
#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "fake_backend.h"
#include "redis.h"
#include "redis_server.h"
#include "runtime.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"

namespace {

using namespace tarvex;
using namespace std::chrono_literals;
namespace pb = tarvex::agent::v2;
using Clock = std::chrono::steady_clock;

// Sorts a copy and picks the sample at index p × (n − 1), truncated: with 40 calls, p 0.5 gives
// index 19, and p 0.99 gives 0.99 × 39 = 38.61, so index 38, the second largest.
double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * (samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument sets the number of calls for both loops; without it each loop runs 40
  // times.
  int calls = argc > 1 ? std::atoi(argv[1]) : 40;
  testing::RedisServer redis;
  if (!redis.start()) {
    std::fprintf(stderr, "redis-server did not start\n");
    return 1;
  }
  testing::FakeBackend backend;
  store::v1::FindDevicesResponse found;
  auto* device = found.add_devices();
  device->set_id("D1");
  device->set_owner_account_id("u1");
  // Every FindDevices the server sends to the fake backend gets this one device, D1 owned by u1,
  // the user the agent names below.
  backend.set_default(testing::kFindDevices, testing::Answer::of(found));

  Runtime runtime(2);
  auto client = parse_redis_url(redis.url());
  auto pool = std::make_shared<redis::Pool>(runtime.executor(), *client);
  auto object = std::make_shared<agent_server::v2::AgentGrpcServerV2>();
  object->redis_client = *client;
  object->redis_pool = pool;
  object->message_counter = agent_server::v2::new_message_counter();
  // Both the store calls and the reconfig calls go to the fake backend.
  object->store_channel = object->reconfig_channel =
      grpc::CreateChannel(backend.address(), grpc::InsecureChannelCredentials());
  agent_server::AgentService service(runtime.executor(), object);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose; gRPC writes the chosen port into port when BuildAndStart runs,
  // so the stub below can only be built after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto stub = pb::Agent::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                        grpc::InsecureChannelCredentials()));

  // The agent: binds, then answers every relayed request at once.
  grpc::ClientContext agent_context;
  agent_context.AddMetadata("currentuserid", "u1");
  auto tunnel = stub->Tunnel(&agent_context);
  pb::TunnelAgentToServer bind_request;
  bind_request.mutable_set_agent_id_request()->set_agent_id("agent-1");
  // The bind message is written before the reader thread starts, so it is the first thing the
  // server reads on the tunnel.
  tunnel->Write(bind_request);
  std::thread agent_thread([&] {
    pb::TunnelServerToAgent m;
    while (tunnel->Read(&m)) {
      if (!m.has_find_i2c_busses_request()) continue;
      pb::TunnelAgentToServer reply;
      // Echoes the relayed request's id in response_to_id, with an empty find_i2c_busses_response
      // as the answer.
      reply.set_response_to_id(m.id());
      reply.mutable_find_i2c_busses_response();
      tunnel->Write(reply);
    }
  });
  // Polls up to 200 times, 10 ms apart (about 2 s), until D1's outbox channel has one subscriber;
  // NUMSUB answers a channel name followed by its count, hence elements[1]. After 200 tries the
  // loop goes on regardless.
  for (int i = 0; i < 200; ++i) {  // until the tunnel has subscribed
    auto n = boost::asio::co_spawn(runtime.executor(), pool->command({"PUBSUB", "NUMSUB", "d:tunnelOutbox:D1"}),
                                   boost::asio::use_future).get();
    if (n.ok() && n->elements.size() == 2 && n->elements[1].integer == 1) break;
    std::this_thread::sleep_for(10ms);
  }

  std::vector<double> relay_ms;
  for (int i = 0; i < calls; ++i) {
    grpc::ClientContext context;
    pb::TunnelRpcRequest request;
    request.set_device_id("D1");
    request.mutable_request()->mutable_find_i2c_busses_request();
    pb::TunnelRpcResponse response;
    // The clock spans the whole blocking unary call, until the agent's reply has come back through
    // the server.
    auto start = Clock::now();
    auto status = stub->TunnelRpc(&context, request, &response);
    relay_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // A failed call is still timed and kept among the samples.
    if (!status.ok()) std::fprintf(stderr, "relay failed: %s\n", status.error_message().c_str());
  }

  // Baseline: what Redis alone costs for the same two commands.
  std::vector<double> redis_ms;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    // Each get() blocks the main thread until its coroutine finishes on the runtime, so the two
    // commands run one after the other.
    auto published =
        boost::asio::co_spawn(runtime.executor(), pool->publish("bench:channel", "x"), boost::asio::use_future).get();
    auto taken = boost::asio::co_spawn(runtime.executor(), pool->getdel("bench:key"), boost::asio::use_future).get();
    if (!published.ok() || !taken.ok()) std::fprintf(stderr, "redis failed\n");
    redis_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  // The 500 ms in the text is fixed in the format string, not read from the server.
  std::printf("tunnel_rpc round trip over %d calls: p50 %.1f ms, p99 %.1f ms (poll interval 500 ms)\n", calls,
              percentile(relay_ms, 0.5), percentile(relay_ms, 0.99));
  // The ratio divides the relay's median by the Redis-only median.
  std::printf("baseline PUBLISH+GETDEL: p50 %.3f ms, p99 %.3f ms; ratio p50 %.0f\n", percentile(redis_ms, 0.5),
              percentile(redis_ms, 0.99), percentile(relay_ms, 0.5) / percentile(redis_ms, 0.5));
  // Cancelling the tunnel makes Read fail in the agent thread and ends its loop, so the join that
  // follows can return.
  agent_context.TryCancel();
  agent_thread.join();
  // Shutdown waits up to 5 s for calls in flight before cancelling them; Wait then returns once
  // the server has stopped.
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();
  return 0;
}
