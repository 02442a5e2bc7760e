// What the server adds to a Startup over the store's own answer time, at 1 and at 64 concurrent
// agents. Each agent repeats: the Startup's two store calls (FindDevices, TrackActiveDevice) made
// directly against the fake store, then a Startup through the server for a device found by agent
// id. The difference of the two is the server's overhead per call; prints its p50 and p99, and
// both latencies with their ratio.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "fake_backend.h"
#include "runtime.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace {

using namespace tarvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sorts a copy and picks the sample at index floor(p × (n − 1)), with no interpolation; with 400
// samples and p = 0.99 that is index 395 of the sorted list.
double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * (samples.size() - 1))];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Three parallel lists with one entry per round, so the i-th overhead is the i-th Startup minus
// the i-th direct time of the same round.
struct Samples {
  std::vector<double> direct_ms, startup_ms, overhead_ms;
};

// One agent: `calls` rounds of the direct store calls followed by a Startup.
void run_agent(agent::v2::Agent::Stub& agent_stub, store::v1::Store::Stub& store_stub, int calls, Samples* out) {
  for (int i = 0; i < calls; ++i) {
    // The direct time covers both store calls back to back; a failed call is logged but still
    // timed and kept.
    auto start = Clock::now();
    {
      // Each call gets its own ClientContext, because a gRPC client context serves a single call.
      grpc::ClientContext find_context;
      store::v1::FindDevicesRequest find;
      // The agent id "agent-1" and device "D1" match the default FindDevices answer that main
      // gives the fake backend.
      find.mutable_filter()->set_agent_id("agent-1");
      store::v1::FindDevicesResponse found;
      if (!store_stub.FindDevices(&find_context, find, &found).ok()) std::fprintf(stderr, "FindDevices failed\n");
      grpc::ClientContext track_context;
      store::v1::TrackActiveDeviceRequest track;
      track.set_device_id("D1");
      track.set_ttl_secs(5);
      store::v1::TrackActiveDeviceResponse tracked;
      if (!store_stub.TrackActiveDevice(&track_context, track, &tracked).ok()) {
        std::fprintf(stderr, "TrackActiveDevice failed\n");
      }
    }
    double direct = ms_since(start);

    // The Startup clock restarts here, so the direct calls above are not counted in the Startup
    // latency.
    start = Clock::now();
    grpc::ClientContext context;
    // "u1" matches the owner_account_id of the fake device.
    context.AddMetadata("currentuserid", "u1");
    agent::v2::StartupRequest request;
    request.set_agent_id("agent-1");
    request.add_mac_addrs("00:11:22:33:44:55");
    request.set_hostname("bench-host");
    agent::v2::StartupResponse response;
    auto status = agent_stub.Startup(&context, request, &response);
    // The time is taken before the status is checked, so failed Startups are kept in the samples
    // too.
    double startup = ms_since(start);
    if (!status.ok()) std::fprintf(stderr, "Startup failed: %s\n", status.error_message().c_str());

    out->direct_ms.push_back(direct);
    out->startup_ms.push_back(startup);
    // A round's overhead can come out negative when its direct calls happened to be slower than
    // its Startup.
    out->overhead_ms.push_back(startup - direct);
  }
}

void measure(int agents, int calls_per_agent, const std::string& server_address, const std::string& store_address) {
  // One channel per agent, as each agent has its own connection to the server.
  std::vector<Samples> per_agent(agents);
  std::vector<std::thread> threads;
  for (int a = 0; a < agents; ++a) {
    // Each thread writes only its own per_agent[a], so no lock is needed; the joins below come
    // before any read.
    threads.emplace_back([&, a] {
      auto agent_stub = agent::v2::Agent::NewStub(grpc::CreateChannel(server_address, grpc::InsecureChannelCredentials()));
      auto store_stub = store::v1::Store::NewStub(grpc::CreateChannel(store_address, grpc::InsecureChannelCredentials()));
      // The warm-up rounds fill per_agent[a], and the next line resets it so that only the
      // measured rounds remain.
      run_agent(*agent_stub, *store_stub, 2, &per_agent[a]);  // warm-up: connections and first calls
      per_agent[a] = {};
      run_agent(*agent_stub, *store_stub, calls_per_agent, &per_agent[a]);
    });
  }
  for (auto& t : threads) t.join();
  Samples all;
  for (auto& s : per_agent) {
    all.direct_ms.insert(all.direct_ms.end(), s.direct_ms.begin(), s.direct_ms.end());
    all.startup_ms.insert(all.startup_ms.end(), s.startup_ms.begin(), s.startup_ms.end());
    all.overhead_ms.insert(all.overhead_ms.end(), s.overhead_ms.begin(), s.overhead_ms.end());
  }
  // Percentiles are taken over the pooled samples of all agents; the ratio divides the two p50s,
  // not the rounds one by one.
  std::printf("%2d agent(s), %zu Startups: server overhead p50 %.3f ms, p99 %.3f ms | Startup p50 %.3f ms, p99 %.3f ms"
              " | store calls alone p50 %.3f ms, p99 %.3f ms | ratio p50 %.2f\n",
              agents, all.startup_ms.size(), percentile(all.overhead_ms, 0.5), percentile(all.overhead_ms, 0.99),
              percentile(all.startup_ms, 0.5), percentile(all.startup_ms, 0.99), percentile(all.direct_ms, 0.5),
              percentile(all.direct_ms, 0.99), percentile(all.startup_ms, 0.5) / percentile(all.direct_ms, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  // The number of Startups per agent in the single-agent run, 400 unless given as the first
  // argument.
  int calls = argc > 1 ? std::atoi(argv[1]) : 400;
  testing::FakeBackend backend;
  store::v1::FindDevicesResponse found;
  auto* device = found.add_devices();
  device->set_id("D1");
  device->set_agent_id("agent-1");
  device->set_owner_account_id("u1");
  device->set_config_id("C1");
  // Every FindDevices gets this answer unless a call is given another: device D1, owned by u1,
  // with agent id agent-1.
  backend.set_default(testing::kFindDevices, testing::Answer::of(found));

  Runtime runtime(0);
  auto object = std::make_shared<agent_server::v2::AgentGrpcServerV2>();
  object->message_counter = agent_server::v2::new_message_counter();
  // The store and reconfig channels both point at the same fake backend.
  object->store_channel = object->reconfig_channel =
      grpc::CreateChannel(backend.address(), grpc::InsecureChannelCredentials());
  agent_server::AgentService service(runtime.executor(), object);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port, which is written into port once BuildAndStart
  // succeeds.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  auto address = "127.0.0.1:" + std::to_string(port);

  measure(1, calls, address, backend.address());
  // The concurrent run splits the work, with calls / 16 rounds for each of 64 agents; with 400
  // that is 25 each, 1,600 Startups in all, and at least one each.
  measure(64, std::max(1, calls / 16), address, backend.address());

  // In-flight calls get up to 5 seconds to finish before the server cancels them, and Wait returns
  // once shutdown is complete.
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();
  return 0;
}
