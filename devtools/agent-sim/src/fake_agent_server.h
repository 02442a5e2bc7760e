// An in-process Agent server on 127.0.0.1:0 for the simulator's tests: it records every call with
// its user metadata, serves a scripted road (configuration, files, a tunnel that asks the agent
// the questions a server asks), and fails the methods a test tells it to.
#pragma once

#include <grpcpp/grpcpp.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grpc_bridge.h"
#include "runtime.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"

namespace tarvex::agent_sim::testing {

namespace agent = tarvex::agent::v2;
namespace asio = boost::asio;

using RawAgentService = agent::Agent::WithRawCallbackMethod_GetConfig<
    agent::Agent::WithRawCallbackMethod_GetFileInfo<agent::Agent::WithRawCallbackMethod_Noop<
        agent::Agent::WithRawCallbackMethod_Startup<agent::Agent::WithRawCallbackMethod_StoreMetrics<
            agent::Agent::WithRawCallbackMethod_StoreRedfishComputerSystem<
                agent::Agent::WithRawCallbackMethod_StreamFileContents<
                    agent::Agent::WithRawCallbackMethod_Tunnel<agent::Agent::WithRawCallbackMethod_TunnelRpc<
                        agent::Agent::WithRawCallbackMethod_UpdateAgentAction<agent::Agent::Service>>>>>>>>>>;

// One call as the server saw it.
struct RecordedCall {
  std::string method;
  std::string user;  // the currentuserid metadata, empty when absent
  // Empty for GetConfig, GetFileInfo, StreamFileContents and TunnelRpc; for Tunnel it is the id
  // from the agent's first message.
  std::string agent_id;  // when the request names one
};

// Handlers run on gRPC's callback threads while the test reads results, so calls, failures, tunnel
// answers, RPC answers and RPC requests sit behind mu_; the streaming handlers run their
// coroutines on runtime_'s executor through the bridge.
class FakeAgentServer final : public RawAgentService {
 public:
  // What the fake's tunnel sends after the agent names itself, with these ids; the agent's
  // answers are collected in `tunnel_answers()`.
  static constexpr std::uint64_t kHeartbeatId = 100, kComputerSystemId = 101, kInterfacesId = 102,
                                 kNetworkId = 103, kConfigChangedId = 104, kCollectMetricsId = 105;
  static constexpr int kAnsweredRequests = 5;  // all of the above but the notice

  // The scripted configuration names file-a twice and file-b through a Lua module; file-a's 3000
  // bytes later stream as chunks of 1024, 1024 and 952.
  FakeAgentServer() {
    config_.set_id("config-1");
    config_.add_file_ids("file-a");
    config_.add_lua_modules()->set_script_file_id("file-b");
    config_.add_file_ids("file-a");  // named twice, downloaded once
    files_["file-a"] = {std::string(3000, 'a'), "a.bin"};
    files_["file-b"] = {"return {}", "b.lua"};

    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; BuildAndStart writes it into port_, which address()
    // reads.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }

  ~FakeAgentServer() override {
    // Gives calls in flight up to five seconds, then waits for the handlers; this runs in the
    // destructor body, before any member is destroyed, so handlers still see valid members.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Scripting, before the simulator runs.
  void fail(const std::string& method, grpc::Status status) {
    // A later failure for the same method replaces the earlier one; the key must match the method
    // name the handler uses, such as "GetConfig" or "Tunnel".
    std::lock_guard lock(mu_);
    failures_[method] = std::move(status);
  }
  // Makes GetFileInfo report one byte more than StreamFileContents sends; operator[] creates an
  // empty entry for an unknown id.
  void lie_about_size(const std::string& file_id) { files_[file_id].size_offset = 1; }
  // The tunnel ends right after the agent names itself, as when no device has the agent id.
  void refuse_binding() { refuse_binding_ = true; }
  // TunnelRpc's answer for a device; devices without one get NOT_FOUND.
  void answer_rpc(const std::string& device_id, agent::TunnelAgentToServer answer) {
    std::lock_guard lock(mu_);
    rpc_answers_[device_id] = std::move(answer);
  }

  // Returns a copy made under the lock, so the test can inspect it while handlers keep appending.
  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<agent::TunnelAgentToServer> tunnel_answers() const {
    std::lock_guard lock(mu_);
    return tunnel_answers_;
  }
  std::vector<agent::TunnelRpcRequest> rpc_requests() const {
    std::lock_guard lock(mu_);
    return rpc_requests_;
  }

  // --- the service

  grpc::ServerUnaryReactor* Startup(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                    grpc::ByteBuffer* response) override {
    // The answer names config_'s id, which the agent then asks for with GetConfig; the request's
    // agent id is what gets recorded.
    return unary<agent::StartupRequest>(context, request, response, "Startup", [this](const agent::StartupRequest& r) {
      agent::StartupResponse answer;
      answer.set_config_id(config_.id());
      return std::make_pair(r.agent_id(), answer);
    });
  }

  grpc::ServerUnaryReactor* GetConfig(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override {
    return unary<agent::GetConfigRequest>(context, request, response, "GetConfig",
                                          [this](const agent::GetConfigRequest& r) {
                                            agent::GetConfigResponse answer;
                                            // A request for any other id gets a response without a
                                            // config rather than an error.
                                            if (r.id() == config_.id()) *answer.mutable_config() = config_;
                                            return std::make_pair(std::string(), answer);
                                          });
  }

  grpc::ServerUnaryReactor* GetFileInfo(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override {
    return unary<agent::GetFileInfoRequest>(context, request, response, "GetFileInfo",
                                            [this](const agent::GetFileInfoRequest& r) {
                                              agent::GetFileInfoResponse answer;
                                              const auto& file = files_.at(r.id());
                                              answer.mutable_file_info()->set_id(r.id());
                                              answer.mutable_file_info()->set_filename(file.name);
                                              // Content length plus size_offset: after
                                              // lie_about_size("file-a") the fake reports 3001 for
                                              // 3000 bytes.
                                              answer.mutable_file_info()->set_size(
                                                  static_cast<std::uint32_t>(file.contents.size() + file.size_offset));
                                              return std::make_pair(std::string(), answer);
                                            });
  }

  grpc::ServerUnaryReactor* StoreMetrics(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response) override {
    return unary<agent::StoreMetricsRequest>(context, request, response, "StoreMetrics",
                                             [](const agent::StoreMetricsRequest& r) {
                                               // Records the request's agent id; the response
                                               // itself is empty.
                                               return std::make_pair(r.agent_id(), agent::StoreMetricsResponse());
                                             });
  }

  grpc::ServerUnaryReactor* TunnelRpc(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override {
    // Not built on unary: it records even a request that fails to decode, keeps the decoded
    // request for rpc_requests(), and never consults failures_, so fail("TunnelRpc") has no
    // effect.
    agent::TunnelRpcRequest decoded;
    auto status = bridge::decode_request(request, &decoded);
    std::optional<agent::TunnelAgentToServer> answer;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({"TunnelRpc", user_of(*context), ""});
      rpc_requests_.push_back(decoded);
      auto found = rpc_answers_.find(decoded.device_id());
      // The answer is copied out under the lock, so encoding happens without holding mu_.
      if (found != rpc_answers_.end()) answer = found->second;
    }
    // A decode failure keeps its own status; otherwise a device with no scripted answer gets
    // NOT_FOUND.
    if (status.ok() && !answer) status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no tunnel for device");
    if (status.ok()) {
      agent::TunnelRpcResponse rpc_response;
      *rpc_response.mutable_response() = *answer;
      status = bridge::encode(rpc_response, response);
    }
    return bridge::finish_now(context, status);
  }

  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamFileContents(grpc::CallbackServerContext* context,
                                                                 const grpc::ByteBuffer* request) override {
    agent::StreamFileContentsRequest decoded;
    (void)bridge::decode_request(request, &decoded);
    // Recorded, and its scripted failure looked up, before the stream starts; the contents are
    // copied so the coroutine does not read files_ later.
    auto failure = record("StreamFileContents", *context, "");
    std::string contents = files_.at(decoded.id()).contents;
    return bridge::serve_server_stream(runtime_.executor(), [failure, contents](bridge::ServerWriter writer)
                                                                -> asio::awaitable<grpc::Status> {
      if (failure) co_return *failure;
      // Chunks of 1 kB, as the store would cut them.
      for (std::size_t at = 0; at < contents.size(); at += 1024) {
        agent::StreamFileContentsResponse chunk;
        chunk.set_chunk(contents.substr(at, 1024));
        grpc::ByteBuffer bytes;
        (void)bridge::encode(chunk, &bytes);
        bool written = co_await writer.write(std::move(bytes));
        // Once a write does not succeed, the rest is not written and the stream ends CANCELLED.
        if (!written) co_return grpc::Status::CANCELLED;
      }
      co_return grpc::Status::OK;
    });
  }

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Tunnel(grpc::CallbackServerContext* context) override {
    // The user and the Tunnel failure are taken now, but the call is recorded only once the agent
    // names itself in serve_tunnel.
    auto user = user_of(*context);
    std::optional<grpc::Status> failure;
    {
      std::lock_guard lock(mu_);
      if (auto found = failures_.find("Tunnel"); found != failures_.end()) failure = found->second;
    }
    return bridge::serve_bidi(runtime_.executor(), [this, user, failure](bridge::ServerStream stream) {
      return serve_tunnel(std::move(stream), user, failure);
    });
  }

 private:
  struct File {
    std::string contents;
    std::string name;
    // Added only to the size GetFileInfo reports, never to the streamed contents.
    std::uint32_t size_offset = 0;
  };

  static std::string user_of(const grpc::CallbackServerContext& context) {
    auto found = context.client_metadata().find("currentuserid");
    if (found == context.client_metadata().end()) return "";
    // Metadata values are grpc::string_ref views into the call, so the value is copied into a
    // std::string.
    return std::string(found->second.data(), found->second.size());
  }

  // Records the call; the scripted failure of its method, if any.
  std::optional<grpc::Status> record(const std::string& method, const grpc::CallbackServerContext& context,
                                     const std::string& agent_id) {
    std::lock_guard lock(mu_);
    calls_.push_back({method, user_of(context), agent_id});
    auto found = failures_.find(method);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
  }

  // Unary methods answer at once: decode, record, answer with `make` or the scripted failure.
  template <typename Request, typename Make>
  grpc::ServerUnaryReactor* unary(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes,
                                  grpc::ByteBuffer* response_bytes, const std::string& method, Make make) {
    Request request;
    auto status = bridge::decode_request(request_bytes, &request);
    // A request that does not decode ends at once and is not recorded.
    if (!status.ok()) return bridge::finish_now(context, status);
    // make runs before record, so its result is computed even when a scripted failure then
    // replaces it; its first element is the agent id to record.
    auto [agent_id, response] = make(request);
    auto failure = record(method, *context, agent_id);
    if (failure) return bridge::finish_now(context, *failure);
    return bridge::finish_now(context, bridge::encode(response, response_bytes));
  }

  asio::awaitable<bool> send(bridge::ServerStream& stream, std::uint64_t id,
                             const std::function<void(agent::TunnelServerToAgent&)>& fill) {
    agent::TunnelServerToAgent message;
    message.set_id(id);
    fill(message);
    grpc::ByteBuffer bytes;
    (void)bridge::encode(message, &bytes);
    // Yields the write's result, so callers can stop once the stream no longer accepts messages.
    co_return co_await stream.write(std::move(bytes));
  }

  // Recorded once the agent has named itself, with the name.
  asio::awaitable<grpc::Status> serve_tunnel(bridge::ServerStream stream, std::string user,
                                             std::optional<grpc::Status> failure) {
    // co_await results are named before they are tested: g++ 12 miscompiles one in a condition.
    auto hello = co_await stream.read();
    agent::TunnelAgentToServer named;
    // A stream that ends first, an undecodable message or any other first message ends the tunnel
    // with INVALID_ARGUMENT, and nothing is recorded.
    if (!hello || !bridge::decode_request(&*hello, &named).ok() || !named.has_set_agent_id_request()) {
      co_return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the agent did not name itself first");
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back({"Tunnel", user, named.set_agent_id_request().agent_id()});
    }
    // The scripted failure comes only after recording, so tests still see which agent reached the
    // tunnel.
    if (failure) co_return *failure;
    // Ends with OK right after naming, sending none of the scripted requests.
    if (refuse_binding_) co_return grpc::Status::OK;
    using Fill = std::function<void(agent::TunnelServerToAgent&)>;
    // Sent in this order under these ids; the config-changed event names "config-2", unlike
    // config_'s "config-1".
    const std::pair<std::uint64_t, Fill> script[] = {
        {kHeartbeatId, [](auto& m) { m.mutable_noop_request(); }},
        {kComputerSystemId, [](auto& m) { m.mutable_get_redfish_computer_system_request(); }},
        {kInterfacesId, [](auto& m) { m.mutable_get_redfish_ethernet_interfaces_request(); }},
        {kNetworkId, [](auto& m) { m.mutable_network_request(); }},
        {kConfigChangedId, [](auto& m) { m.mutable_config_changed_event()->set_config_id("config-2"); }},
        {kCollectMetricsId, [](auto& m) { m.mutable_collect_metrics_request(); }},
    };
    for (const auto& [id, fill] : script) {
      bool sent = co_await send(stream, id, fill);
      // A failed write stops the script and ends the tunnel OK without reading any answers.
      if (!sent) co_return grpc::Status::OK;
    }
    // Keeps the tunnel open, collecting answers, until the agent goes.
    for (;;) {
      auto bytes = co_await stream.read();
      if (!bytes) break;
      agent::TunnelAgentToServer answer;
      // Collection stops at the first read that ends the stream or the first message that fails to
      // decode.
      if (!bridge::decode_request(&*bytes, &answer).ok()) break;
      std::lock_guard lock(mu_);
      tunnel_answers_.push_back(std::move(answer));
    }
    co_return grpc::Status::OK;
  }

  Runtime runtime_{1};  // declared first: outlives the server's calls
  // Set by BuildAndStart in the constructor.
  int port_ = 0;
  agent::Config config_;
  std::map<std::string, File> files_;
  bool refuse_binding_ = false;
  // Mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, grpc::Status> failures_;
  std::vector<agent::TunnelAgentToServer> tunnel_answers_;
  std::map<std::string, agent::TunnelAgentToServer> rpc_answers_;
  std::vector<agent::TunnelRpcRequest> rpc_requests_;
  // Declared last, so it is destroyed first among members; the destructor has already shut it down
  // and waited.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tarvex::agent_sim::testing
