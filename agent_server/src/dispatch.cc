// Routing of Agent calls to their handlers.
#include "dispatch.h"

#include "v2/get_config.h"
#include "v2/get_file_info.h"
#include "v2/metadata.h"
#include "v2/noop.h"
#include "v2/startup.h"
#include "v2/store_metrics.h"
#include "v2/store_redfish_computer_system.h"
#include "v2/stream_file_contents.h"
#include "v2/tunnel.h"
#include "v2/tunnel_rpc.h"
#include "v2/update_agent_action.h"

namespace tarvex::agent_server {
namespace {

// Builds the status that refuse_unary answers with once a request has decoded.
grpc::Status not_yet_served() { return {grpc::StatusCode::UNIMPLEMENTED, "Method not implemented yet"}; }

// Answers a call whose handler has nothing to await on the gRPC thread, without a hop.
template <typename Request, typename Handle>
grpc::ServerUnaryReactor* answer_at_once(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes,
                                         grpc::ByteBuffer* response_bytes, Handle handle) {
  // The request is default-constructed, so an empty body decodes to a message with every field
  // unset. dispatch_test shows an empty UpdateAgentAction body still succeeding.
  Request request;
  // dispatch_test expects this step's statuses for several cases: a body over 4194304 bytes gets
  // OUT_OF_RANGE, an undecodable body gets INTERNAL, and a call without any request message gets
  // INTERNAL "Missing request message.".
  auto status = bridge::decode_request(request_bytes, &request);
  // The handler runs only after a clean decode, and it runs on the calling gRPC thread. The call
  // ends with the first failing status, either from decode or from encode.
  if (status.ok()) status = bridge::encode(handle(request), response_bytes);
  // The reactor is finished right away, since nothing here waits on a backend.
  return bridge::finish_now(context, std::move(status));
}

// Refuses a method whose handler is not served by this build, after the framing checks that
// every method shares.
template <typename Request>
grpc::ServerUnaryReactor* refuse_unary(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes) {
  // The same decode runs here as in every other method, so framing errors keep their own status.
  // Only a body that decodes gets the not-implemented answer.
  Request request;
  auto status = bridge::decode_request(request_bytes, &request);
  return bridge::finish_now(context, status.ok() ? not_yet_served() : status);
}

}  // namespace

// io is the executor where the awaiting handlers run. server is shared with every call through
// lambda captures. options is copied once and read again on each Tunnel or TunnelRpc call.
AgentService::AgentService(bridge::Executor io, std::shared_ptr<const v2::AgentGrpcServerV2> server, Options options)
    : io_(std::move(io)), server_(std::move(server)), options_(options) {}

grpc::ServerUnaryReactor* AgentService::GetConfig(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  // The lambda captures a copy of the shared_ptr, so the server object stays alive as long as any
  // pending call still holds the lambda. The handler is given the decoded request together with
  // the call's context.
  return bridge::serve_unary_message<agent_grpc::GetConfigRequest>(
      io_, context, request, response,
      [server = server_](agent_grpc::GetConfigRequest r, const grpc::CallbackServerContext& c) {
        // The braces pack the moved request and the context into the handler's request argument.
        return v2::get_config::handle(server, {std::move(r), c});
      });
}

grpc::ServerUnaryReactor* AgentService::GetFileInfo(grpc::CallbackServerContext* context,
                                                    const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  return bridge::serve_unary_message<agent_grpc::GetFileInfoRequest>(
      io_, context, request, response,
      [server = server_](agent_grpc::GetFileInfoRequest r, const grpc::CallbackServerContext& c) {
        // GetFileInfo follows the same path as GetConfig, with only the request type and the
        // handler changed.
        return v2::get_file_info::handle(server, {std::move(r), c});
      });
}

grpc::ServerUnaryReactor* AgentService::Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* response) {
  // Noop touches no backend. It is answered on the gRPC thread, which is why dispatch_test can
  // call it with no backend running.
  return answer_at_once<agent_grpc::NoopRequest>(context, request, response, v2::noop::handle);
}

grpc::ServerUnaryReactor* AgentService::Startup(grpc::CallbackServerContext* context,
                                                const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  return bridge::serve_unary_message<agent_grpc::StartupRequest>(
      io_, context, request, response,
      [server = server_](agent_grpc::StartupRequest r, const grpc::CallbackServerContext& c) {
        // Startup uses the same pattern: decode, hop to io_, await the handler, then encode its
        // answer.
        return v2::startup::handle(server, {std::move(r), c});
      });
}

grpc::ServerUnaryReactor* AgentService::StoreMetrics(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  return bridge::serve_unary_message<agent_grpc::StoreMetricsRequest>(
      io_, context, request, response,
      [server = server_](agent_grpc::StoreMetricsRequest r, const grpc::CallbackServerContext& c) {
        // The store handlers reach their backend through the store_channel held by the server
        // object.
        return v2::store_metrics::handle(server, {std::move(r), c});
      });
}

grpc::ServerUnaryReactor* AgentService::StoreRedfishComputerSystem(grpc::CallbackServerContext* context,
                                                                   const grpc::ByteBuffer* request,
                                                                   grpc::ByteBuffer* response) {
  return bridge::serve_unary_message<agent_grpc::StoreRedfishComputerSystemRequest>(
      io_, context, request, response,
      [server = server_](agent_grpc::StoreRedfishComputerSystemRequest r, const grpc::CallbackServerContext& c) {
        return v2::store_redfish_computer_system::handle(server, {std::move(r), c});
      });
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* AgentService::StreamFileContents(grpc::CallbackServerContext*,
                                                                             const grpc::ByteBuffer* request) {
  // For a server stream the request is decoded before the stream is set up, so a bad body never
  // reaches the file handler.
  agent_grpc::StreamFileContentsRequest decoded;
  auto status = bridge::decode_request(request, &decoded);
  if (!status.ok()) {
    // On a decode failure, a stream coroutine that writes nothing returns the decode status. The
    // client sees the error with no messages.
    return bridge::serve_server_stream(io_, [status](bridge::ServerWriter) -> bridge::asio::awaitable<grpc::Status> {
      co_return status;
    });
  }
  return bridge::serve_server_stream(
      io_, [server = server_, io = io_, decoded = std::move(decoded)](bridge::ServerWriter writer) mutable {
        return v2::stream_file_contents::handle(server, io, std::move(decoded), std::move(writer));
      });
}

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* AgentService::Tunnel(
    grpc::CallbackServerContext* context) {
  // The user id comes from the client's initial metadata before any stream message is read.
  // dispatch_test shows a header value with non-ASCII bytes or a newline failing with
  // INVALID_ARGUMENT. A missing header gives an empty optional rather than an error.
  auto user_id = v2::get_current_user_id(context->client_metadata());
  if (!user_id.ok()) {
    // A failed user-id lookup ends the bidi stream with that status; no handler runs.
    return bridge::serve_bidi(io_, [status = user_id.status()](bridge::ServerStream) -> bridge::asio::awaitable<grpc::Status> {
      co_return status;
    });
  }
  // The user (possibly empty) and the tunnel timing are copied into the lambda when the call
  // arrives.
  return bridge::serve_bidi(io_, [server = server_, user = std::move(*user_id), timing = options_.tunnel](
                                     bridge::ServerStream stream) {
    return v2::tunnel::handle(server, std::move(stream), user, timing);
  });
}

grpc::ServerUnaryReactor* AgentService::TunnelRpc(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  return bridge::serve_unary_message<agent_grpc::TunnelRpcRequest>(
      io_, context, request, response,
      [server = server_, timing = options_.tunnel_rpc](agent_grpc::TunnelRpcRequest r,
                                                       const grpc::CallbackServerContext& c) {
        // TunnelRpc alone gets its own timing options, passed as the third argument of its
        // handler.
        return v2::tunnel_rpc::handle(server, {std::move(r), c}, timing);
      });
}

grpc::ServerUnaryReactor* AgentService::UpdateAgentAction(grpc::CallbackServerContext* context,
                                                          const grpc::ByteBuffer* request,
                                                          grpc::ByteBuffer* response) {
  // UpdateAgentAction needs no backend either. dispatch_test expects an empty response body
  // whether or not the action is filled in.
  return answer_at_once<agent_grpc::UpdateAgentActionRequest>(context, request, response,
                                                              v2::update_agent_action::handle);
}

}  // namespace tarvex::agent_server
