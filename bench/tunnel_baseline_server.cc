// Baseline for the tunnel-holding benchmark: a bare gRPC server with the generated callback
// service that holds Tunnel streams and nothing else. Each stream gets a heartbeat at once and
// then one every 5 seconds, as the server's tunnels do; the agent's answers are read and dropped.
// Listens on 127.0.0.1:$PORT.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tarvex/agent/v2/agent_service.grpc.pb.h"

namespace {

namespace pb = tarvex::agent::v2;
constexpr auto kHeartbeatInterval = std::chrono::seconds(5);

class Streams;

class HeldTunnel final : public grpc::ServerBidiReactor<pb::TunnelAgentToServer, pb::TunnelServerToAgent> {
 public:
  explicit HeldTunnel(Streams* streams);
  void OnReadDone(bool ok) override {
    if (!ok) {
      {
        std::lock_guard lock(mu_);
        done_ = true;  // no heartbeat after Finish
      }
      return Finish(grpc::Status::OK);
    }
    StartRead(&incoming_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) done_ = true;
  }
  void OnDone() override;
  // Sends a heartbeat unless the previous write is still going.
  void heartbeat(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (writing_ || done_) return;
    writing_ = true;
    outgoing_.Clear();
    outgoing_.set_id(id);
    outgoing_.mutable_noop_request();
    StartWrite(&outgoing_);
  }

 private:
  Streams* streams_;
  std::mutex mu_;
  pb::TunnelAgentToServer incoming_;
  pb::TunnelServerToAgent outgoing_;
  bool writing_ = false;
  bool done_ = false;
};

// The live streams and the one thread that sends their heartbeats.
class Streams {
 public:
  Streams() : ticker_([this] { tick(); }) {}
  ~Streams() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    ticker_.join();
  }
  void add(HeldTunnel* stream) {
    std::lock_guard lock(mu_);
    live_.insert(stream);
    stream->heartbeat(++next_id_);
  }
  void remove(HeldTunnel* stream) {
    std::lock_guard lock(mu_);
    live_.erase(stream);
  }

 private:
  void tick() {
    std::unique_lock lock(mu_);
    while (!changed_.wait_for(lock, kHeartbeatInterval, [this] { return stopping_; })) {
      for (auto* stream : live_) stream->heartbeat(++next_id_);
    }
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<HeldTunnel*> live_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::thread ticker_;
};

HeldTunnel::HeldTunnel(Streams* streams) : streams_(streams) {
  StartRead(&incoming_);
  streams_->add(this);
}

void HeldTunnel::OnDone() {
  streams_->remove(this);
  delete this;
}

class TunnelOnly final : public pb::Agent::CallbackService {
 public:
  grpc::ServerBidiReactor<pb::TunnelAgentToServer, pb::TunnelServerToAgent>* Tunnel(
      grpc::CallbackServerContext*) override {
    return new HeldTunnel(&streams_);
  }

 private:
  Streams streams_;
};

}  // namespace

int main() {
  const char* port = std::getenv("PORT");
  TunnelOnly service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + (port ? port : "3006"), grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "could not listen\n";
    return 1;
  }
  std::cerr << "listening\n";
  server->Wait();
}
