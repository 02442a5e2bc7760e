// The road of a simulated agent. Every coroutine here turns off throw-on-cancel: a cancelled
// call or timer comes back as a value, and the loops end by checking the cancellation state.
// Results of co_await are named before they are tested: g++ 12 miscompiles a co_await inside an
// if or while condition (the coroutine traps when it is resumed).
#include "simulated_agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config_files.h"
#include "grpc_bridge.h"
#include "tarvex/agent/v2/config_ops.pb.h"
#include "tarvex/agent/v2/file_info_ops.pb.h"
#include "tarvex/agent/v2/file_ops.pb.h"
#include "tarvex/agent/v2/metrics_ops.pb.h"
#include "tunnel_answers.h"
#include "tunnel_stream.h"

namespace tarvex::agent_sim {
namespace {

namespace asio = boost::asio;
namespace agent = tarvex::agent::v2;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

// The full gRPC method paths handed to the bridge; each pairs with the Step under which call()
// counts its result.
constexpr const char* kStartup = "/tarvex.agent.v2.Agent/Startup";
constexpr const char* kGetConfig = "/tarvex.agent.v2.Agent/GetConfig";
constexpr const char* kGetFileInfo = "/tarvex.agent.v2.Agent/GetFileInfo";
constexpr const char* kStreamFileContents = "/tarvex.agent.v2.Agent/StreamFileContents";
constexpr const char* kStoreMetrics = "/tarvex.agent.v2.Agent/StoreMetrics";

// True once any cancellation type has reached the awaiting coroutine. With throw-on-cancel off,
// this check is how every loop here learns it must stop.
awaitable<bool> stop_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Elapsed steady-clock time since `start`, cut to whole microseconds; it is the latency recorded
// for a successful step.
std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// Wall-clock milliseconds since the epoch, not the steady clock used for latencies, so metric
// values built from it keep rising across runs of the simulator.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SimulatedAgent::SimulatedAgent(AgentIdentity identity, std::shared_ptr<grpc::Channel> channel, AgentTiming timing,
                               std::uint64_t seed, RunReport& report, AgentEvents events)
    : identity_(std::move(identity)),
      channel_(std::move(channel)),
      timing_(timing),
      random_(seed),
      report_(report),
      events_(std::move(events)) {}

awaitable<void> SimulatedAgent::live() {
  using namespace asio::experimental::awaitable_operators;
  // Without this the first co_await after a stop would throw. Here stop_requested() and sleep()
  // returning false end the loop instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  report_.agent_started();
  for (;;) {
    // nullopt when Startup failed or the agent is stopping; the configuration and tunnel are then
    // skipped and the agent goes straight to the back-off.
    auto config_id = co_await start_up();
    bool configured = false;
    if (config_id) configured = co_await fetch_configuration(*config_id);
    if (configured) {
      // The tunnel and the metrics run side by side; a tunnel that cannot bind sends the agent
      // back to Startup, which may register the device again.
      // Named before awaiting: g++ 12 mishandles the operator's temporaries inside co_await.
      auto tunnel_and_metrics = keep_tunnel() || report_metrics();
      // The || waits for the first of the two to finish and cancels the other. report_metrics only
      // ends when cancelled, so this returns when keep_tunnel gives up on a tunnel that never
      // bound, or when the agent is stopped.
      co_await std::move(tunnel_and_metrics);
    }
    // backoff_ goes back to zero only when a tunnel binds, so an agent that keeps failing waits
    // longer on each pass, up to backoff_max plus jitter; a false result means a stop and ends the
    // agent.
    bool slept = co_await sleep(next_backoff());
    if (!slept) break;
  }
}

// A stop is checked before and after the call, so a call cut short by the agent's own cancellation
// is counted neither as a success nor as a failure. The latency covers only the awaited call.
template <typename Response, typename Request>
awaitable<std::optional<Response>> SimulatedAgent::call(Step step, const char* method, Request request) {
  bool stopped = co_await stop_requested();
  if (stopped) co_return std::nullopt;
  auto start = Clock::now();
  auto result = co_await bridge::unary_call<Response>(channel_, method, std::move(request));
  bool stopping = co_await stop_requested();
  if (stopping) co_return std::nullopt;
  if (!result.ok()) {
    report_.record_failure(step, result.status());
    co_return std::nullopt;
  }
  report_.record_success(step, since(start));
  co_return std::move(*result);
}

awaitable<std::optional<std::string>> SimulatedAgent::start_up() {
  auto response = co_await call<agent::StartupResponse>(Step::Startup, kStartup, make_startup_request(identity_));
  if (!response) co_return std::nullopt;
  // registered_ counts the agent once per run, although live() calls Startup again after every
  // failed pass.
  if (!registered_) {
    registered_ = true;
    report_.agent_registered();
  }
  co_return std::move(*response->mutable_config_id());
}

awaitable<bool> SimulatedAgent::fetch_configuration(const std::string& config_id) {
  agent::GetConfigRequest request;
  request.set_id(config_id);
  auto response = co_await call<agent::GetConfigResponse>(Step::GetConfig, kGetConfig, std::move(request));
  if (!response) co_return false;
  // Files are fetched one at a time, in the order files_named_by yields them. The first failure
  // abandons the configuration, and the next pass of live() starts again from Startup. A
  // configuration naming no files counts as configured.
  for (const auto& file_id : files_named_by(response->config())) {
    bool downloaded = co_await download(file_id);
    if (!downloaded) co_return false;
  }
  co_return true;
}

awaitable<bool> SimulatedAgent::download(const std::string& file_id) {
  agent::GetFileInfoRequest info_request;
  info_request.set_id(file_id);
  auto info = co_await call<agent::GetFileInfoResponse>(Step::GetFileInfo, kGetFileInfo, std::move(info_request));
  if (!info) co_return false;
  // The size check below needs file_info, so an answer without it is counted as a failure of this
  // step and the download stops.
  if (!info->has_file_info()) {
    report_.record_failure(Step::GetFileInfo, grpc::Status(grpc::StatusCode::NOT_FOUND, "the answer carries no file_info"));
    co_return false;
  }

  bool stopped = co_await stop_requested();
  if (stopped) co_return false;
  // The stream's latency runs from here through finish(), so it covers every chunk, not only the
  // first.
  auto start = Clock::now();
  agent::StreamFileContentsRequest request;
  request.set_id(file_id);
  auto executor = co_await asio::this_coro::executor;
  auto reader = bridge::ClientStreamReader<agent::StreamFileContentsResponse>::start(channel_, kStreamFileContents,
                                                                                    std::move(request), executor);
  std::uint64_t bytes = 0;
  for (;;) {
    // nullopt ends the loop both when the stream completes and when it fails; finish() tells the
    // two apart.
    auto chunk = co_await reader.read();
    if (!chunk) break;
    bytes += chunk->chunk().size();
  }
  auto status = co_await reader.finish();
  bool stopping = co_await stop_requested();
  if (stopping) co_return false;
  // The bytes received are added even when the status or the size check then fails the download.
  report_.file_bytes(bytes);
  if (!status.ok()) {
    report_.record_failure(Step::StreamFileContents, status);
    co_return false;
  }
  // If file_info gives 4096 bytes and 4000 arrived, a DATA_LOSS failure is counted, and the
  // download, the configuration and this pass of live() all fail.
  if (bytes != info->file_info().size()) {
    // The counts differ from file to file; the kind names the mismatch, the numbers would split it.
    report_.record_failure(Step::StreamFileContents,
                           grpc::Status(grpc::StatusCode::DATA_LOSS, "streamed byte count differs from the file size"));
    co_return false;
  }
  report_.record_success(Step::StreamFileContents, since(start));
  co_return true;
}

awaitable<void> SimulatedAgent::keep_tunnel() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    bool bound = co_await serve_tunnel();
    // A tunnel that never bound ends keep_tunnel, which ends the || in live(), cancels
    // report_metrics and sends the agent back to Startup. A bound one that broke is reopened after
    // a back-off that restarts from backoff_initial.
    if (!bound) co_return;
    bool slept = co_await sleep(next_backoff());
    if (!slept) co_return;
  }
}

awaitable<bool> SimulatedAgent::serve_tunnel() {
  bool stopped = co_await stop_requested();
  if (stopped) co_return false;
  auto start = Clock::now();
  auto executor = co_await asio::this_coro::executor;
  // `start` is taken before the open, so the Tunnel latency spans the open, the hello and the wait
  // for the server's first inventory request.
  auto tunnel = TunnelStream::open(channel_, executor);

  // The hello and every reply draw their ids from next_message_id_, which is never reset, so an
  // agent's ids keep rising across reconnects.
  agent::TunnelAgentToServer hello;
  hello.set_id(next_message_id_++);
  hello.mutable_set_agent_id_request()->set_agent_id(identity_.agent_id);
  bool bound = false;
  // A failed hello write leaves `open` false, which skips the loop and goes straight to finish().
  bool open = co_await tunnel.write(std::move(hello));
  while (open) {
    auto message = co_await tunnel.read();
    if (!message) break;
    // Binding has no answer of its own: the server's inventory requests follow it.
    if (!bound && (message->has_get_redfish_computer_system_request() ||
                   message->has_get_redfish_ethernet_interfaces_request())) {
      bound = true;
      backoff_ = std::chrono::milliseconds(0);
      report_.record_success(Step::Tunnel, since(start));
      // `bound` covers only this tunnel call, while bound_ outlives reconnects. Only the agent's
      // first binding counts in agents_bound and fires first_bound.
      report_.agent_bound(!bound_);
      if (!bound_) {
        bound_ = true;
        if (events_.first_bound) events_.first_bound(identity_);
      }
    }
    // answer() numbers its reply with the current counter value, which is consumed only when a
    // reply exists, so messages that get no answer leave no gaps in the ids.
    auto reply = answer(*message, identity_, next_message_id_, now_ms(), random_);
    if (!reply) continue;
    ++next_message_id_;
    if (message->has_noop_request()) {
      report_.heartbeat_answered();
    } else {
      report_.request_answered();
    }
    // A failed write ends the loop at the next check; a failed or finished read ends it by
    // returning nullopt.
    open = co_await tunnel.write(std::move(*reply));
  }
  auto status = co_await tunnel.finish();
  bool stopping = co_await stop_requested();
  // While stopping, the end of the tunnel is not counted.
  if (stopping) co_return bound;
  // Even a clean end by the server counts as a Tunnel failure. Its code stays OK and its message
  // says whether the tunnel had bound, so the two cases show up as separate failure kinds.
  if (status.ok()) {
    status = grpc::Status(grpc::StatusCode::OK,
                          bound ? "the server ended a bound tunnel" : "the server ended the tunnel without binding it");
  }
  // A bound tunnel was counted as a call when it bound; its end is only an error.
  report_.record_failure(Step::Tunnel, status, /*new_call=*/!bound);
  co_return bound;
}

// A failed StoreMetrics call is counted by call() and otherwise ignored. The loop keeps its fixed
// interval and ends only when sleep() sees a stop.
awaitable<void> SimulatedAgent::report_metrics() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    agent::StoreMetricsRequest request;
    request.set_agent_id(identity_.agent_id);
    *request.mutable_metric_families() = make_metric_families(identity_, now_ms(), random_);
    co_await call<agent::StoreMetricsResponse>(Step::StoreMetrics, kStoreMetrics, std::move(request));
    bool slept = co_await sleep(timing_.metrics_interval);
    if (!slept) break;
  }
}

// true after the full delay; false when a stop came before or during the wait. as_tuple turns a
// cancelled wait into a value instead of an exception, and the check afterwards tells cancellation
// apart from expiry.
awaitable<bool> SimulatedAgent::sleep(std::chrono::milliseconds delay) {
  // A cancellation emitted before the wait began would not reach the timer.
  bool stopped = co_await stop_requested();
  if (stopped) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  bool stopping = co_await stop_requested();
  co_return !stopping;
}

std::chrono::milliseconds SimulatedAgent::next_backoff() {
  // With the default timing, successive waits start at 500, then go to 1000, 2000, 4000 and 8000,
  // and stay at 10000 from then on. A binding resets the sequence to 500.
  backoff_ = backoff_.count() == 0 ? timing_.backoff_initial : std::min(backoff_ * 2, timing_.backoff_max);
  // Up to a quarter more, so agents that failed together do not all come back together.
  auto jitter = std::uniform_int_distribution<std::int64_t>(0, backoff_.count() / 4)(random_);
  return backoff_ + std::chrono::milliseconds(jitter);
}

}  // namespace tarvex::agent_sim
