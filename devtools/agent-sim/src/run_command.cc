// The fleet: one io_context on the calling thread drives every agent; gRPC completions are posted
// to it, so the report is only ever touched from this thread.
#include "run_command.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <csignal>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <vector>

#include "agent_channel.h"
#include "grpc_bridge.h"
#include "tarvex/store/v1/device_ops.pb.h"

namespace tarvex::agent_sim {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace store = tarvex::store::v1;

// The progress line and the stop_when check run every 200 ms; the rate divides the call delta by
// 0.2 s, so 40 new calls in a tick show as 200 calls/s.
constexpr std::chrono::milliseconds kTick{200};
// The full method path is needed because the store is called through the generic bridge rather
// than a generated stub.
constexpr const char* kFindDevices = "/tarvex.store.v1.Store/FindDevices";

// Owns the io_context and everything that runs on it; run() is meant to be called once, and all
// handlers, coroutines and report updates execute on the thread inside io_.run().
class Fleet {
 public:
  Fleet(const RunOptions& options, std::ostream& out, std::ostream& progress)
      : options_(options), out_(out), progress_(progress), tick_(io_), deadline_(io_), signals_(io_, SIGINT, SIGTERM) {}

  int run() {
    // The devices file is opened before any agent starts, so a file that cannot be written returns
    // 2 without any traffic; the store channel is made only when there is a devices file to fill.
    if (!options_.devices_file.empty()) {
      devices_.open(options_.devices_file, std::ios::trunc);
      if (!devices_) {
        out_ << fmt::format("error: cannot write {}\n", options_.devices_file) << std::flush;
        return 2;
      }
      store_ = grpc::CreateChannel(options_.store, grpc::InsecureChannelCredentials());
    }
    // co_spawn only queues the agents; none of them runs until io_.run() below.
    start_agents();
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) stop();
    });
    if (options_.duration) {
      deadline_.expires_after(*options_.duration);
      deadline_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) stop();
      });
    }
    schedule_tick();
    started_at_ = Clock::now();
    // Returns only when no work remains, which needs stop() to have cancelled the tick, deadline
    // and signal waits and every agent to have finished; without a duration or stop_when it runs
    // until a signal arrives.
    io_.run();
    auto elapsed = Clock::now() - started_at_;
    // Erases the last progress line so the summary starts on a clean line.
    if (options_.show_progress) progress_ << "\r\x1b[K" << std::flush;
    report_.print_summary(out_, elapsed);
    out_ << std::flush;
    if (!options_.json_summary_path.empty()) {
      std::ofstream file(options_.json_summary_path, std::ios::trunc);
      // The stream is checked after writing, so a failed open or write both return 2, which takes
      // precedence over the call-error status.
      file << report_.to_json(elapsed) << '\n';
      if (!file) {
        out_ << fmt::format("error: cannot write {}\n", options_.json_summary_path) << std::flush;
        return 2;
      }
    }
    return report_.total_errors() == 0 ? 0 : 1;
  }

 private:
  void start_agents() {
    // The floor of 1 keeps the modulo below from dividing by zero.
    std::uint32_t per_connection = std::max<std::uint32_t>(1, options_.agents_per_connection);
    AgentEvents events{[this](const AgentIdentity& identity) { on_first_bound(identity); }};
    // Sized once, before any slot is handed out: cancellation signals cannot move, so this vector
    // must never grow afterwards.
    stops_ = std::vector<asio::cancellation_signal>(options_.agents);
    for (std::uint32_t i = 0; i < options_.agents; ++i) {
      // A new channel every per_connection agents: 250 agents at 100 per connection open channels
      // at i = 0, 100 and 200, and the last one carries 50 agents.
      if (i % per_connection == 0) channels_.push_back(make_agent_channel(options_.server, options_.user));
      agents_.push_back(std::make_unique<SimulatedAgent>(make_identity(options_.id_prefix, i), channels_.back(),
                                                         options_.timing, options_.seed * 1'000'003 + i, report_,
                                                         events));
      // Start delays spread over the ramp: ramp 2000 ms and 4 agents give 0, 500, 1000 and 1500
      // ms. The loop body never runs with zero agents, so this never divides by zero.
      auto delay = options_.ramp * i / options_.agents;
      // The completion handler discards any exception, so one agent's failure cannot escape
      // io_.run().
      asio::co_spawn(io_, start_after(delay, *agents_.back()),
                     asio::bind_cancellation_slot(stops_[i].slot(), [](std::exception_ptr) {}));
    }
  }

  static asio::awaitable<void> start_after(std::chrono::milliseconds delay, SimulatedAgent& agent) {
    // With throwing turned off, a cancelled timer wait completes with an error that as_tuple
    // absorbs, and the state check below decides what to do.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A stop during the ramp ends the coroutine here, so that agent never goes live.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    co_await agent.live();
  }

  // Without a store, readiness is counted at binding; with one, it is counted only after the
  // device lookup below has finished.
  void on_first_bound(const AgentIdentity& identity) {
    if (!store_) {
      agent_ready();
      return;
    }
    // A deque keeps the addresses of existing signals stable as new ones are added, which the
    // bound slots rely on.
    auto& stop = lookup_stops_.emplace_back();
    asio::co_spawn(io_, write_device_line(identity.agent_id),
                   asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  }

  void agent_ready() {
    // The line is written when the count reaches the number of agents, and not again once the
    // count is past it.
    if (++ready_ == options_.agents) out_ << kAllBoundLine << std::endl;
  }

  // agent_id is taken by value because the coroutine outlives the identity it came from.
  asio::awaitable<void> write_device_line(std::string agent_id) {
    co_await asio::this_coro::throw_if_cancelled(false);
    store::FindDevicesRequest request;
    request.mutable_filter()->set_agent_id(agent_id);
    auto start = Clock::now();
    auto found = co_await bridge::unary_call<store::FindDevicesResponse>(store_, kFindDevices, std::move(request));
    // After a stop the lookup result is dropped, and readiness is not counted.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!found.ok()) {
      report_.record_failure(Step::StoreFindDevices, found.status());
    } else if (found->devices().empty()) {
      report_.record_failure(Step::StoreFindDevices,
                             grpc::Status(grpc::StatusCode::NOT_FOUND, "no device has the agent id"));
    } else {
      report_.record_success(Step::StoreFindDevices,
                             std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
      // Only the first device is written; each line is flushed so it is already on disk when the
      // readiness line appears.
      devices_ << fmt::format("agent {} device {}\n", agent_id, found->devices(0).id()) << std::flush;
    }
    // Counted after a failed lookup as well, so the readiness line still comes once every lookup
    // has finished.
    agent_ready();
  }

  void schedule_tick() {
    tick_.expires_after(kTick);
    tick_.async_wait([this](const boost::system::error_code& ec) {
      // The stopping_ check covers a wait that had already completed before stop() cancelled it.
      if (ec || stopping_) return;
      auto calls = report_.total_calls();
      if (options_.show_progress) {
        double per_second = static_cast<double>(calls - calls_at_last_tick_) /
                            std::chrono::duration<double>(kTick).count();
        progress_ << "\r\x1b[K" << report_.progress_line(options_.agents, per_second) << std::flush;
      }
      // The baseline moves on every tick, even with progress off, so the next rate covers only one
      // tick.
      calls_at_last_tick_ = calls;
      // stop_when runs on the io thread, so it reads the report between updates, never during one.
      if (options_.stop_when && options_.stop_when(report_)) {
        stop();
        return;
      }
      schedule_tick();
    });
  }

  // Every agent is cancelled where it waits; the context runs until their calls have ended.
  void stop() {
    // The signal, the deadline and stop_when can all call this; only the first call acts.
    if (stopping_) return;
    stopping_ = true;
    for (auto& signal : stops_) signal.emit(asio::cancellation_type::terminal);
    for (auto& signal : lookup_stops_) signal.emit(asio::cancellation_type::terminal);
    tick_.cancel();
    deadline_.cancel();
    // Cancelling the last pending waits lets io_.run() return once the agents have finished.
    signals_.cancel();
  }

  // Held by reference: the caller's options must outlive the Fleet, which run() below guarantees.
  const RunOptions& options_;
  std::ostream& out_;
  std::ostream& progress_;
  asio::io_context io_{1};  // before the timers that use it
  asio::steady_timer tick_;
  asio::steady_timer deadline_;
  asio::signal_set signals_;
  RunReport report_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<SimulatedAgent>> agents_;
  std::vector<asio::cancellation_signal> stops_;
  std::deque<asio::cancellation_signal> lookup_stops_;  // a deque: signals cannot move
  std::shared_ptr<grpc::Channel> store_;
  std::ofstream devices_;
  Clock::time_point started_at_;
  std::uint64_t calls_at_last_tick_ = 0;
  // The number of agents counted ready so far, compared against options_.agents.
  std::uint32_t ready_ = 0;
  bool stopping_ = false;
};

}  // namespace

int run(const RunOptions& options, std::ostream& out, std::ostream& progress) {
  Fleet fleet(options, out, progress);
  return fleet.run();
}

}  // namespace tarvex::agent_sim
