// The `rpc` mode: one TunnelRpc to a device's agent, its answer printed as tunnel JSON.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace tarvex::agent_sim {

struct RpcOptions {
  std::string server = "127.0.0.1:3004";
  std::string user = "dev-user";
  std::string device_id;
  // A TunnelServerToAgent in tunnel JSON; its id is replaced by the server.
  std::string request_json;
  // The server waits up to a minute for the agent; a little more here.
  std::chrono::milliseconds timeout{70'000};
};

// Writes the agent's answer (the TunnelAgentToServer) as one JSON line to `out` and returns 0;
// a request that does not read returns 2 and a failed call 1, each with one "error: " line on
// `err` ("error: <CODE>: <message>" for the call).
int rpc(const RpcOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tarvex::agent_sim
