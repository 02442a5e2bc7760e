// The `run` mode: plays a fleet of simulated agents against a server for a while, then reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "run_report.h"
#include "simulated_agent.h"

namespace tarvex::agent_sim {

struct RunOptions {
  std::string server = "127.0.0.1:3004";
  std::uint32_t agents = 1;
  std::string user = "dev-user";
  std::string id_prefix = "sim";
  std::uint64_t seed = 1;
  // Agents start spread evenly over the ramp.
  std::chrono::milliseconds ramp{2000};
  // None: until SIGINT or SIGTERM.
  std::optional<std::chrono::milliseconds> duration;
  AgentTiming timing;
  // Agents share connections, this many to one, as agents behind one gateway would.
  std::uint32_t agents_per_connection = 100;
  // No Agent answer carries the device id an agent was registered as; with a store address the
  // simulator asks the store (FindDevices by agent id) once an agent has bound, and writes
  // "agent <agent_id> device <device_id>" lines to the devices file.
  std::string store;
  std::string devices_file;
  // Where to write the summary as JSON as well; empty for nowhere.
  std::string json_summary_path;
  // A refreshing status line on `progress` (only wanted on a terminal).
  bool show_progress = false;
  // Ends the run early once it holds; checked a few times a second. For tests.
  std::function<bool(const RunReport&)> stop_when;
};

// The line written to `out` (and flushed) once every agent has bound its tunnel (and, with a
// devices file, once every agent's line has been written to it).
inline constexpr const char* kAllBoundLine = "all agents bound";

// Runs the fleet, writes the summary to `out` and returns the exit status: 0 when no call
// failed, 1 otherwise, 2 when the summary or devices file cannot be written.
int run(const RunOptions& options, std::ostream& out, std::ostream& progress);

}  // namespace tarvex::agent_sim
