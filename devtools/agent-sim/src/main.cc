// tarvex-agent-sim: simulated agents against a running Agent server (`run`), or one tunnel
// request to a device's agent (`rpc`).
#include <CLI/CLI.hpp>
#include <grpc/support/log.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "duration_text.h"
#include "rpc_command.h"
#include "run_command.h"

namespace {

using namespace tarvex::agent_sim;

// Adds an option taking a duration such as 500ms, 10s or 2m.
CLI::Option* add_duration(CLI::App& app, const std::string& name, std::optional<std::chrono::milliseconds>& target,
                          const std::string& help) {
  // The lambda holds a reference to target, so target must outlive parsing; here the targets are
  // locals of main. A ValidationError is a CLI::ParseError, so it reaches the catch in main.
  return app
      .add_option_function<std::string>(
          name,
          [&target, name](const std::string& text) {
            auto parsed = parse_duration(text);
            if (!parsed) throw CLI::ValidationError(name, "expected a whole number with ms, s, m or h: " + text);
            target = *parsed;
          },
          help)
      ->type_name("DURATION");
}

// gRPC's own diagnostics would break the progress line and the summary.
void drop_grpc_log(gpr_log_func_args*) {}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated agents for the Agent server."};
  // Exactly one subcommand must be given, so when run was not parsed the code below can take rpc
  // as parsed.
  app.require_subcommand(1);

  RunOptions run_options;
  // Optional so that only the durations actually given replace the defaults already in RunOptions.
  std::optional<std::chrono::milliseconds> metrics_interval, duration, ramp;
  auto* run = app.add_subcommand("run", "Play N agents against a server; the summary goes to stdout, and the "
                                        "line \"all agents bound\" once every agent has bound its tunnel.");
  run->add_option("--server", run_options.server, "host:port of the Agent server")->capture_default_str();
  // CLI11 rejects a count outside 1 to 1,000,000 during parsing.
  run->add_option("--agents", run_options.agents, "number of agents")->check(CLI::Range(1u, 1'000'000u))
      ->capture_default_str();
  run->add_option("--user", run_options.user, "user named in the currentuserid metadata")->capture_default_str();
  run->add_option("--id-prefix", run_options.id_prefix, "agent ids are <prefix>-<index>")->capture_default_str();
  run->add_option("--seed", run_options.seed, "seed of the metric values and back-off jitter")->capture_default_str();
  add_duration(*run, "--metrics-interval", metrics_interval, "time between StoreMetrics calls (default 10s)");
  add_duration(*run, "--duration", duration, "how long to run (default: until Ctrl-C)");
  add_duration(*run, "--ramp", ramp, "agents start spread over this time (default 2s)");
  run->add_option("--agents-per-connection", run_options.agents_per_connection, "agents sharing one connection")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  run->add_option("--store", run_options.store, "host:port of the Store service, to look up device ids");
  run->add_option("--devices-file", run_options.devices_file,
                  "write \"agent <agent_id> device <device_id>\" lines here (needs --store)")
      ->needs(run->get_option("--store"));
  run->add_option("--json-summary", run_options.json_summary_path, "also write the summary as JSON to this file");

  RpcOptions rpc_options;
  std::string request_json;
  bool noop = false, computer_system = false, ethernet_interfaces = false, collect_metrics = false;
  std::optional<std::chrono::milliseconds> rpc_timeout;
  auto* rpc = app.add_subcommand("rpc", "Send one TunnelRpc to a device's agent and print the answer as JSON.");
  rpc->add_option("--server", rpc_options.server, "host:port of the Agent server")->capture_default_str();
  rpc->add_option("--device", rpc_options.device_id, "the device whose agent gets the request")->required();
  rpc->add_option("--user", rpc_options.user, "user named in the currentuserid metadata")->capture_default_str();
  auto* request_option = rpc->add_option("--request", request_json, "the request: a TunnelServerToAgent as JSON");
  auto* noop_flag = rpc->add_flag("--noop", noop, "shorthand for {\"noopRequest\":{}}");
  auto* system_flag = rpc->add_flag("--redfish-computer-system", computer_system,
                                    "shorthand for {\"getRedfishComputerSystemRequest\":{}}");
  auto* interfaces_flag = rpc->add_flag("--redfish-ethernet-interfaces", ethernet_interfaces,
                                        "shorthand for {\"getRedfishEthernetInterfacesRequest\":{}}");
  auto* metrics_flag = rpc->add_flag("--collect-metrics", collect_metrics,
                                     "shorthand for {\"collectMetricsRequest\":{}}");
  add_duration(*rpc, "--timeout", rpc_timeout, "deadline of the call (default 70s)");
  auto* request_group = rpc->add_option_group("request", "what to send");
  for (auto* option : {request_option, noop_flag, system_flag, interfaces_flag, metrics_flag}) {
    request_group->add_option(option);
  }
  // Exactly one of --request and the four shorthand flags must be given, so at most one assignment
  // below replaces request_json.
  request_group->require_option(1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // Installed before run or rpc makes any gRPC call, so none of gRPC's log lines reach the
  // terminal.
  gpr_set_log_function(drop_grpc_log);

  if (run->parsed()) {
    if (metrics_interval) run_options.timing.metrics_interval = *metrics_interval;
    if (ramp) run_options.ramp = *ramp;
    // Assigned as an optional: left unset, the run goes on until interrupted.
    run_options.duration = duration;
    // Progress shows only when stderr is a terminal, so redirected stderr gets no progress line.
    run_options.show_progress = isatty(STDERR_FILENO) == 1;
    // The run command's return value becomes the process exit status.
    return tarvex::agent_sim::run(run_options, std::cout, std::cerr);
  }
  // Without a shorthand flag request_json keeps the text given with --request.
  if (noop) request_json = R"({"noopRequest":{}})";
  if (computer_system) request_json = R"({"getRedfishComputerSystemRequest":{}})";
  if (ethernet_interfaces) request_json = R"({"getRedfishEthernetInterfacesRequest":{}})";
  if (collect_metrics) request_json = R"({"collectMetricsRequest":{}})";
  rpc_options.request_json = request_json;
  // Without --timeout the default already in RpcOptions stays.
  if (rpc_timeout) rpc_options.timeout = *rpc_timeout;
  return tarvex::agent_sim::rpc(rpc_options, std::cout, std::cerr);
}
