// One blocking call is all this mode makes, so it uses the generated blocking stub.
#include "rpc_command.h"

#include <fmt/format.h>

#include "agent_channel.h"
#include "json/tunnel_json.h"
#include "run_report.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"

namespace tarvex::agent_sim {

namespace agent = tarvex::agent::v2;

// A request that does not parse returns 2 before any channel is made, so nothing reaches the
// server; the stub and its channel live only for this call.
int rpc(const RpcOptions& options, std::ostream& out, std::ostream& err) {
  agent::TunnelRpcRequest request;
  request.set_device_id(options.device_id);
  std::string error;
  // The JSON fills the inner tunnel message in place; the device id set just above sits on the
  // outer request and is not part of the JSON.
  if (!proto::json::read(options.request_json, request.mutable_request(), &error)) {
    err << fmt::format("error: the request does not read as a tunnel message: {}\n", error);
    return 2;
  }

  grpc::ClientContext context;
  // The deadline is absolute, now plus the timeout; with the 70 s default the call outlasts the
  // server's own one-minute wait for the agent.
  context.set_deadline(std::chrono::system_clock::now() + options.timeout);
  agent::TunnelRpcResponse response;
  auto stub = agent::Agent::NewStub(make_agent_channel(options.server, options.user));
  auto status = stub->TunnelRpc(&context, request, &response);
  if (!status.ok()) {
    // For example "error: NOT_FOUND: no tunnel for device" when the server knows no tunnel for the
    // device.
    err << fmt::format("error: {}: {}\n", code_name(status.error_code()), status.error_message());
    return 1;
  }
  // Only the inner answer is printed, not the TunnelRpcResponse that wraps it.
  auto text = proto::json::write(response.response(), &error);
  if (!text) {
    err << fmt::format("error: the answer cannot be written as JSON: {}\n", error);
    return 1;
  }
  // Flushed so that a reader on a pipe sees the whole line at once.
  out << *text << '\n' << std::flush;
  return 0;
}

}  // namespace tarvex::agent_sim
