// One simulated agent: a coroutine that walks the road a real agent walks (Startup, GetConfig,
// the configuration's files, the tunnel, metrics) and starts again after a back-off when a step
// fails. Many agents share one thread; none blocks it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "agent_identity.h"
#include "run_report.h"

namespace tarvex::agent_sim {

struct AgentTiming {
  std::chrono::milliseconds metrics_interval{10'000};
  // Waits before retrying the road or reopening a tunnel: doubled after each failure, up to max.
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{10'000};
};

// What an agent tells the fleet beyond the counts in the report.
struct AgentEvents {
  // The agent's tunnel was bound for the first time in the run.
  std::function<void(const AgentIdentity&)> first_bound;
};

class SimulatedAgent {
 public:
  SimulatedAgent(AgentIdentity identity, std::shared_ptr<grpc::Channel> channel, AgentTiming timing,
                 std::uint64_t seed, RunReport& report, AgentEvents events);

  // Runs until cancelled (terminal cancellation of the awaiting operation). Calls that fail
  // because of that cancellation are not counted.
  boost::asio::awaitable<void> live();

 private:
  template <typename Response, typename Request>
  boost::asio::awaitable<std::optional<Response>> call(Step step, const char* method, Request request);

  boost::asio::awaitable<std::optional<std::string>> start_up();
  boost::asio::awaitable<bool> fetch_configuration(const std::string& config_id);
  boost::asio::awaitable<bool> download(const std::string& file_id);
  // Keeps a tunnel open, reopening a bound one that ends; returns when one ends before binding.
  boost::asio::awaitable<void> keep_tunnel();
  // One tunnel call from open to end; true when it was bound.
  boost::asio::awaitable<bool> serve_tunnel();
  boost::asio::awaitable<void> report_metrics();
  boost::asio::awaitable<bool> sleep(std::chrono::milliseconds delay);
  std::chrono::milliseconds next_backoff();

  AgentIdentity identity_;
  std::shared_ptr<grpc::Channel> channel_;
  AgentTiming timing_;
  std::mt19937_64 random_;
  RunReport& report_;
  AgentEvents events_;
  std::uint64_t next_message_id_ = 1;
  std::chrono::milliseconds backoff_{0};
  bool registered_ = false;
  bool bound_ = false;
};

}  // namespace tarvex::agent_sim
