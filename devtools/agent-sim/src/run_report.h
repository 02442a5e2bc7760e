// What a simulation run counts: calls per method with latencies, failures by kind, agents and
// tunnel traffic; printed as a summary table, a progress line and JSON.
//
// Touched only from the thread that drives the agents, so it needs no lock.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "latency_histogram.h"
#include "status_or.h"

namespace tarvex::agent_sim {

// The steps of an agent's road, in road order; each gets a row of the summary. The last is the
// simulator's own look-up of a bound agent's device in the store (only with a store address).
enum class Step { Startup, GetConfig, GetFileInfo, StreamFileContents, Tunnel, StoreMetrics, StoreFindDevices };
inline constexpr int kStepCount = 7;
std::string_view step_name(Step step);

struct StepStats {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  LatencyHistogram latency;  // of successful calls
};

class RunReport {
 public:
  void record_success(Step step, std::chrono::microseconds latency);
  // Counts the failure under its kind: the step, the status code and its message. `new_call`
  // false for the later failure of a call already counted (a bound tunnel that breaks).
  void record_failure(Step step, const grpc::Status& status, bool new_call = true);

  void agent_started() { ++agents_started_; }
  void agent_registered() { ++agents_registered_; }
  // Counts a binding; `first_time` for the agent's first in the run.
  void agent_bound(bool first_time) {
    ++bindings_;
    if (first_time) ++agents_bound_;
  }
  void heartbeat_answered() { ++heartbeats_answered_; }
  void request_answered() { ++requests_answered_; }
  void file_bytes(std::uint64_t bytes) { file_bytes_ += bytes; }

  const StepStats& step(Step s) const { return steps_[static_cast<int>(s)]; }
  std::uint64_t total_calls() const;
  std::uint64_t total_errors() const;
  std::uint64_t agents_started() const { return agents_started_; }
  std::uint64_t agents_registered() const { return agents_registered_; }
  std::uint64_t agents_bound() const { return agents_bound_; }
  std::uint64_t heartbeats_answered() const { return heartbeats_answered_; }
  std::uint64_t file_bytes() const { return file_bytes_; }
  // Failure kind ("Step: CODE: message") to its count.
  const std::map<std::string, std::uint64_t>& failures() const { return failures_; }

  // The table, totals and one line per failure kind.
  void print_summary(std::ostream& out, std::chrono::duration<double> elapsed) const;
  // One status line without a line end, for a terminal.
  std::string progress_line(std::uint64_t agents, double calls_per_second) const;
  std::string to_json(std::chrono::duration<double> elapsed) const;

 private:
  StepStats steps_[kStepCount];
  std::map<std::string, std::uint64_t> failures_;
  std::uint64_t agents_started_ = 0;
  std::uint64_t agents_registered_ = 0;
  std::uint64_t agents_bound_ = 0;
  std::uint64_t bindings_ = 0;
  std::uint64_t heartbeats_answered_ = 0;
  std::uint64_t requests_answered_ = 0;
  std::uint64_t file_bytes_ = 0;
};

// The name of a status code as gRPC spells it (UNAVAILABLE, NOT_FOUND, ...).
std::string_view code_name(grpc::StatusCode code);

}  // namespace tarvex::agent_sim
