// Counting, and the three forms a run report is written in.
#include "run_report.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tarvex::agent_sim {
namespace {

// Sets the order of the summary rows and the JSON keys; a Step left out of this list appears in
// neither, though it still counts in the totals.
constexpr Step kSteps[] = {Step::Startup, Step::GetConfig, Step::GetFileInfo, Step::StreamFileContents,
                           Step::Tunnel, Step::StoreMetrics, Step::StoreFindDevices};

// One decimal place: 1234 µs becomes "1.2".
std::string milliseconds(std::chrono::microseconds us) { return fmt::format("{:.1f}", us.count() / 1000.0); }

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Startup: return "Startup";
    case Step::GetConfig: return "GetConfig";
    case Step::GetFileInfo: return "GetFileInfo";
    case Step::StreamFileContents: return "StreamFileContents";
    case Step::Tunnel: return "Tunnel";
    case Step::StoreMetrics: return "StoreMetrics";
    // This name has a space, unlike the others, and is used both as the summary row label and as
    // the JSON key.
    case Step::StoreFindDevices: return "store FindDevices";
  }
  // Reached only for a value that matches none of the enumerators.
  return "?";
}

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    // Any code outside the listed values is shown as UNKNOWN.
    default: return "UNKNOWN";
  }
}

void RunReport::record_success(Step step, std::chrono::microseconds latency) {
  // steps_ is indexed by the Step's integer value, so it needs one slot for each enumerator.
  auto& stats = steps_[static_cast<int>(step)];
  ++stats.calls;
  // Only successes feed the latency histogram; failed calls never move the percentiles.
  stats.latency.record(latency);
}

void RunReport::record_failure(Step step, const grpc::Status& status, bool new_call) {
  auto& stats = steps_[static_cast<int>(step)];
  // With new_call false, the error is added to a call that is already counted, so the call count
  // does not rise twice.
  if (new_call) ++stats.calls;
  ++stats.errors;
  // The key reads like "GetConfig: UNAVAILABLE: store down"; identical failures from any number of
  // agents share one counter.
  ++failures_[fmt::format("{}: {}: {}", step_name(step), code_name(status.error_code()), status.error_message())];
}

std::uint64_t RunReport::total_calls() const {
  std::uint64_t total = 0;
  for (const auto& s : steps_) total += s.calls;
  return total;
}

std::uint64_t RunReport::total_errors() const {
  std::uint64_t total = 0;
  for (const auto& s : steps_) total += s.errors;
  return total;
}

void RunReport::print_summary(std::ostream& out, std::chrono::duration<double> elapsed) const {
  out << fmt::format("{:<20} {:>9} {:>7} {:>9} {:>9} {:>9} {:>9}\n", "method", "calls", "errors", "p50 ms",
                     "p90 ms", "p99 ms", "max ms");
  for (Step s : kSteps) {
    const auto& stats = step(s);
    // The FindDevices row is left out of the text summary when no lookup ran; the JSON form always
    // includes it.
    if (s == Step::StoreFindDevices && stats.calls == 0) continue;  // no store named
    out << fmt::format("{:<20} {:>9} {:>7} {:>9} {:>9} {:>9} {:>9}\n", step_name(s), stats.calls, stats.errors,
                       milliseconds(stats.latency.percentile(0.5)), milliseconds(stats.latency.percentile(0.9)),
                       milliseconds(stats.latency.percentile(0.99)), milliseconds(stats.latency.max()));
  }
  out << fmt::format("agents: {} started, {} registered, {} bound ({} bindings)\n", agents_started_,
                     agents_registered_, agents_bound_, bindings_);
  out << fmt::format("heartbeats answered: {}; other tunnel requests answered: {}\n", heartbeats_answered_,
                     requests_answered_);
  out << fmt::format("file bytes streamed: {}\n", file_bytes_);
  out << fmt::format("elapsed: {:.1f} s; calls: {}; errors: {}\n", elapsed.count(), total_calls(), total_errors());
  // One line per distinct failure kind, such as "error x3: GetConfig: UNAVAILABLE: store down".
  for (const auto& [kind, count] : failures_) out << fmt::format("error x{}: {}\n", count, kind);
}

std::string RunReport::progress_line(std::uint64_t agents, double calls_per_second) const {
  // For example "agents 3/10 started, 2 registered, 1 bound | 200 calls/s | 0 errors".
  return fmt::format("agents {}/{} started, {} registered, {} bound | {:.0f} calls/s | {} errors", agents_started_,
                     agents, agents_registered_, agents_bound_, calls_per_second, total_errors());
}

std::string RunReport::to_json(std::chrono::duration<double> elapsed) const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // Unlike the text summary, the JSON values are not rounded to one decimal place.
  auto ms = [](std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; };
  w.StartObject();
  w.Key("elapsed_seconds");
  w.Double(elapsed.count());
  w.Key("methods");
  w.StartObject();
  for (Step s : kSteps) {
    const auto& stats = step(s);
    // The length is passed explicitly, because a string_view's data() need not end in a NUL.
    w.Key(step_name(s).data(), static_cast<rapidjson::SizeType>(step_name(s).size()));
    w.StartObject();
    w.Key("calls");
    w.Uint64(stats.calls);
    w.Key("errors");
    w.Uint64(stats.errors);
    w.Key("p50_ms");
    w.Double(ms(stats.latency.percentile(0.5)));
    w.Key("p90_ms");
    w.Double(ms(stats.latency.percentile(0.9)));
    w.Key("p99_ms");
    w.Double(ms(stats.latency.percentile(0.99)));
    w.Key("max_ms");
    w.Double(ms(stats.latency.max()));
    w.EndObject();
  }
  w.EndObject();
  w.Key("agents_started");
  w.Uint64(agents_started_);
  w.Key("agents_registered");
  w.Uint64(agents_registered_);
  w.Key("agents_bound");
  w.Uint64(agents_bound_);
  w.Key("bindings");
  w.Uint64(bindings_);
  w.Key("heartbeats_answered");
  w.Uint64(heartbeats_answered_);
  w.Key("requests_answered");
  w.Uint64(requests_answered_);
  w.Key("file_bytes");
  w.Uint64(file_bytes_);
  w.Key("calls");
  w.Uint64(total_calls());
  w.Key("errors");
  w.Uint64(total_errors());
  w.Key("failures");
  w.StartArray();
  for (const auto& [kind, count] : failures_) {
    w.StartObject();
    w.Key("kind");
    w.String(kind);
    w.Key("count");
    w.Uint64(count);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The returned std::string copies the buffer's contents before the buffer is destroyed.
  return buffer.GetString();
}

}  // namespace tarvex::agent_sim
