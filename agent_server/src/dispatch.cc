// Routing of Agent calls to their handlers.
#include "dispatch.h"

#include "v2/noop.h"
#include "v2/update_agent_action.h"

namespace tarvex::agent_server {
namespace {

grpc::Status not_yet_served() { return {grpc::StatusCode::UNIMPLEMENTED, "Method not implemented yet"}; }

// Answers a call whose handler has nothing to await on the gRPC thread, without a hop.
template <typename Request, typename Handle>
grpc::ServerUnaryReactor* answer_at_once(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes,
                                         grpc::ByteBuffer* response_bytes, Handle handle) {
  Request request;
  auto status = bridge::decode_request(request_bytes, &request);
  if (status.ok()) status = bridge::encode(handle(request), response_bytes);
  return bridge::finish_now(context, std::move(status));
}

// Refuses a method whose handler is not served by this build, after the framing checks that
// every method shares.
template <typename Request>
grpc::ServerUnaryReactor* refuse_unary(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes) {
  Request request;
  auto status = bridge::decode_request(request_bytes, &request);
  return bridge::finish_now(context, status.ok() ? not_yet_served() : status);
}

}  // namespace

AgentService::AgentService(bridge::Executor io, std::shared_ptr<const v2::AgentGrpcServerV2> server)
    : io_(std::move(io)), server_(std::move(server)) {}

grpc::ServerUnaryReactor* AgentService::GetConfig(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request, grpc::ByteBuffer*) {
  return refuse_unary<agent_grpc::GetConfigRequest>(context, request);
}

grpc::ServerUnaryReactor* AgentService::GetFileInfo(grpc::CallbackServerContext* context,
                                                    const grpc::ByteBuffer* request, grpc::ByteBuffer*) {
  return refuse_unary<agent_grpc::GetFileInfoRequest>(context, request);
}

grpc::ServerUnaryReactor* AgentService::Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* response) {
  return answer_at_once<agent_grpc::NoopRequest>(context, request, response, v2::noop::handle);
}

grpc::ServerUnaryReactor* AgentService::Startup(grpc::CallbackServerContext* context,
                                                const grpc::ByteBuffer* request, grpc::ByteBuffer*) {
  return refuse_unary<agent_grpc::StartupRequest>(context, request);
}

grpc::ServerUnaryReactor* AgentService::StoreMetrics(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request, grpc::ByteBuffer*) {
  return refuse_unary<agent_grpc::StoreMetricsRequest>(context, request);
}

grpc::ServerUnaryReactor* AgentService::StoreRedfishComputerSystem(grpc::CallbackServerContext* context,
                                                                   const grpc::ByteBuffer* request,
                                                                   grpc::ByteBuffer*) {
  return refuse_unary<agent_grpc::StoreRedfishComputerSystemRequest>(context, request);
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* AgentService::StreamFileContents(grpc::CallbackServerContext*,
                                                                             const grpc::ByteBuffer* request) {
  agent_grpc::StreamFileContentsRequest decoded;
  auto status = bridge::decode_request(request, &decoded);
  return bridge::serve_server_stream(io_, [status](bridge::ServerWriter) -> bridge::asio::awaitable<grpc::Status> {
    co_return status.ok() ? not_yet_served() : status;
  });
}

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* AgentService::Tunnel(grpc::CallbackServerContext*) {
  return bridge::serve_bidi(io_, [](bridge::ServerStream) -> bridge::asio::awaitable<grpc::Status> {
    co_return not_yet_served();
  });
}

grpc::ServerUnaryReactor* AgentService::TunnelRpc(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request, grpc::ByteBuffer*) {
  return refuse_unary<agent_grpc::TunnelRpcRequest>(context, request);
}

grpc::ServerUnaryReactor* AgentService::UpdateAgentAction(grpc::CallbackServerContext* context,
                                                          const grpc::ByteBuffer* request,
                                                          grpc::ByteBuffer* response) {
  return answer_at_once<agent_grpc::UpdateAgentActionRequest>(context, request, response,
                                                              v2::update_agent_action::handle);
}

}  // namespace tarvex::agent_server
