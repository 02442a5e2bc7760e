// Holding many bound tunnels: the server's resident memory per tunnel and its CPU use while the
// tunnels idle (heartbeats flowing, nothing else), against a bare gRPC server holding the same
// number of Tunnel streams with the same heartbeat (tunnel_baseline_server), in the same run.
//
// The real server binary runs against a real redis-server and an in-process fake store that
// finds a device owned by the caller for every agent id, so every tunnel binds and subscribes.
// This process plays the agents: it binds each tunnel and answers every request at once.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "child_process.h"
#include "fake_backend.h"
#include "redis_server.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"

namespace {

using namespace std::chrono_literals;
namespace pb = tarvex::agent::v2;
namespace testing = tarvex::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench-user";

// Counts events that the main thread waits for.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

struct Tally {
  Counter ready;  // bound (ours) or first heartbeat seen (the bare server)
  Counter done;
  std::atomic<std::uint64_t> heartbeats{0};
};

// One agent's tunnel: answers every request with response_to_id, one write at a time.
class AgentTunnel final : public grpc::ClientBidiReactor<pb::TunnelAgentToServer, pb::TunnelServerToAgent> {
 public:
  AgentTunnel(pb::Agent::Stub* stub, std::string agent_id, bool bind, Tally* tally) : bind_(bind), tally_(tally) {
    context_.AddMetadata("currentuserid", kUser);
    stub->async()->Tunnel(&context_, this);
    if (bind_) {
      pb::TunnelAgentToServer hello;
      hello.set_id(next_id_++);
      hello.mutable_set_agent_id_request()->set_agent_id(std::move(agent_id));
      send(std::move(hello));
    }
    StartRead(&incoming_);
    StartCall();
  }

  void cancel() { context_.TryCancel(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    pb::TunnelAgentToServer answer;
    answer.set_id(next_id_++);
    answer.set_response_to_id(incoming_.id());
    switch (incoming_.message_type_case()) {
      case pb::TunnelServerToAgent::kNoopRequest:
        tally_->heartbeats.fetch_add(1, std::memory_order_relaxed);
        if (!bind_ && !ready_) mark_ready();
        answer.mutable_noop_response();
        break;
      case pb::TunnelServerToAgent::kGetRedfishEthernetInterfacesRequest:
        if (!ready_) mark_ready();  // the second request a binding sends
        [[fallthrough]];
      default:
        answer.mutable_error()->set_code(12);
        answer.mutable_error()->set_message("not available in this benchmark");
        break;
    }
    send(std::move(answer));
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    pending_.pop_front();
    if (ok && !pending_.empty()) StartWrite(&pending_.front());
  }

  void OnDone(const grpc::Status&) override { tally_->done.add(); }

 private:
  void mark_ready() {
    ready_ = true;
    tally_->ready.add();
  }
  void send(pb::TunnelAgentToServer message) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(message));
    if (pending_.size() == 1) StartWrite(&pending_.front());
  }

  grpc::ClientContext context_;
  const bool bind_;
  Tally* tally_;
  pb::TunnelServerToAgent incoming_;
  std::mutex mu_;
  std::deque<pb::TunnelAgentToServer> pending_;  // the front one is being written
  std::uint64_t next_id_ = 1;
  bool ready_ = false;
};

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  double kib_per_stream_marginal = 0;  // between the first tenth and all streams
  double kib_per_stream_total = 0;     // against the idle process before any stream
  double idle_cpu_percent = 0;         // of one core
  std::uint64_t heartbeats = 0;
};

// Opens `streams` tunnels over `connections` connections in two steps (a tenth, then the rest),
// reading the server's memory after each once every tunnel is ready, then its CPU over an idle
// window.
Result hold(const std::string& address, pid_t server, bool bind, int streams, int connections,
            std::chrono::seconds idle_window, int per_second) {
  std::vector<std::unique_ptr<pb::Agent::Stub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    stubs.push_back(pb::Agent::NewStub(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
  }
  Tally tally;
  std::vector<std::unique_ptr<AgentTunnel>> tunnels;
  tunnels.reserve(static_cast<std::size_t>(streams));
  const long idle_kib = resident_kib(server);
  long first_kib = 0;
  const int first_step = streams / 10;
  for (int step : {first_step, streams}) {
    while (static_cast<int>(tunnels.size()) < step) {
      const int i = static_cast<int>(tunnels.size());
      tunnels.push_back(std::make_unique<AgentTunnel>(stubs[static_cast<std::size_t>(i % connections)].get(),
                                                      "bench-agent-" + std::to_string(i), bind, &tally));
      // A ramp, as agents arrive. A faster one leaves the allocator's high-water mark of the
      // arrival burst in the resident size (about 9 KiB per tunnel more at 2,500 a second).
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(50'000 / per_second));
    }
    if (!tally.ready.wait_for(static_cast<std::size_t>(step), 120s)) {
      std::fprintf(stderr, "only %zu of %d tunnels became ready\n", tally.ready.count(), step);
      std::exit(1);
    }
    std::this_thread::sleep_for(3s);  // let start-up garbage settle
    if (step == first_step) first_kib = resident_kib(server);
  }
  const long full_kib = resident_kib(server);
  const auto heartbeats_before = tally.heartbeats.load();
  const double cpu_before = cpu_seconds(server);
  const auto start = Clock::now();
  std::this_thread::sleep_for(idle_window);
  const double cpu = cpu_seconds(server) - cpu_before;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Result result;
  result.kib_per_stream_marginal = static_cast<double>(full_kib - first_kib) / (streams - first_step);
  result.kib_per_stream_total = static_cast<double>(full_kib - idle_kib) / streams;
  result.idle_cpu_percent = 100.0 * cpu / seconds;
  result.heartbeats = tally.heartbeats.load() - heartbeats_before;
  for (auto& tunnel : tunnels) tunnel->cancel();
  if (!tally.done.wait_for(tunnels.size(), 60s)) std::fprintf(stderr, "tunnels did not all end\n");
  return result;
}

bool wait_listening(testing::ChildProcess& process, const std::string& text) {
  return process.wait_for_stderr(text, 20s);
}

}  // namespace

// Usage: tunnel_hold_bench [streams [connections [idle seconds [arrivals per second]]]]
// With TUNNELS_UNBOUND set in the environment, the server's tunnels stay unbound (no device, no
// subscription), which shows what binding adds.
int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 50;
  const auto idle_window = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 15);
  const int per_second = argc > 4 ? std::atoi(argv[4]) : 250;

  testing::RedisServer redis;
  if (!redis.start()) {
    std::fprintf(stderr, "redis-server did not start: %s\n", redis.log().c_str());
    return 1;
  }
  testing::FakeBackend backend;
  backend.set_handler(testing::kFindDevices, [](const testing::Call& call) {
    tarvex::store::v1::FindDevicesResponse found;
    auto* device = found.add_devices();
    device->set_id("device-of-" + call.request_as<tarvex::store::v1::FindDevicesRequest>().filter().agent_id());
    device->set_owner_account_id(kUser);
    return testing::Answer::of(found);
  });

  const std::string build = testing::build_dir();
  const int our_port = testing::free_port();
  testing::ChildProcess ours(build + "/agent_server/tarvex-agent-server-new", {"--systemd"},
                             {{"STORE_URL", "http://" + backend.address()},
                              {"RECONFIG_URL", "http://" + backend.address()},
                              {"REDIS_URL", redis.url()},
                              {"PORT", std::to_string(our_port)}});
  if (!wait_listening(ours, "Listening on")) {
    std::fprintf(stderr, "the server did not start:\n%s\n", ours.stderr_text().c_str());
    return 1;
  }
  const int bare_port = testing::free_port();
  testing::ChildProcess bare(build + "/bench/tunnel_baseline_server", {}, {{"PORT", std::to_string(bare_port)}});
  if (!wait_listening(bare, "listening")) {
    std::fprintf(stderr, "the bare server did not start\n");
    return 1;
  }

  std::printf("tunnel_hold_bench: %d tunnels over %d connections arriving at %d a second, idle window %lld s\n",
              streams, connections, per_second, static_cast<long long>(idle_window.count()));
  std::fflush(stdout);
  auto b = hold("127.0.0.1:" + std::to_string(bare_port), bare.pid(), false, streams, connections, idle_window,
                per_second);
  auto o = hold("127.0.0.1:" + std::to_string(our_port), ours.pid(), std::getenv("TUNNELS_UNBOUND") == nullptr, streams,
                connections, idle_window, per_second);
  std::printf("bare server:  %6.1f KiB per stream (%6.1f from idle), idle CPU %5.1f %% of a core, %llu heartbeats\n",
              b.kib_per_stream_marginal, b.kib_per_stream_total, b.idle_cpu_percent,
              static_cast<unsigned long long>(b.heartbeats));
  std::printf("server:       %6.1f KiB per tunnel (%6.1f from idle), idle CPU %5.1f %% of a core, %llu heartbeats\n",
              o.kib_per_stream_marginal, o.kib_per_stream_total, o.idle_cpu_percent,
              static_cast<unsigned long long>(o.heartbeats));
  std::printf("memory per tunnel / per bare stream: %.2f (goal <= 2)\n",
              o.kib_per_stream_marginal / b.kib_per_stream_marginal);
  return 0;
}
