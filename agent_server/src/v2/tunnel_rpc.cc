// TunnelRpc: PUBLISH on the device's outbox, then GETDEL on its inbox until the answer is there.
#include "v2/tunnel_rpc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend_methods.h"
#include "consts_redis.h"
#include "json/tunnel_json.h"
#include "logger.h"
#include "redis.h"
#include "v2/entitlement.h"
#include "v2/metadata.h"

namespace tarvex::agent_server::v2::tunnel_rpc {
namespace {

namespace asio = boost::asio;
namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using asio::awaitable;

// Log target for every message this file writes.
constexpr std::string_view kTarget = "tarvex_agent_server_new::v2::tunnel_rpc";

grpc::Status internal(std::string message) { return {grpc::StatusCode::INTERNAL, std::move(message)}; }

// A device that does not exist is refused like another's, so that callers cannot probe ids.
awaitable<grpc::Status> check_caller_entitled(const std::shared_ptr<const AgentGrpcServerV2>& server,
                                              const std::string& device_id, const std::string& user_id) {
  // A single refusal is used both for a missing device and for one the caller may not act for, so
  // the two cannot be told apart.
  const grpc::Status denied(grpc::StatusCode::PERMISSION_DENIED, std::string(kNotEntitled));
  store::LocateDeviceRequest locate;
  locate.set_id(device_id);
  auto located = co_await backend::call(server->store_channel, backend::store::kLocateDevice, std::move(locate));
  if (!located.ok()) {
    // Only NOT_FOUND is turned into the refusal; any other store failure is returned as the store
    // gave it.
    if (located.status().error_code() == grpc::StatusCode::NOT_FOUND) co_return denied;
    co_return located.status();
  }
  if (!located->has_device()) co_return denied;
  std::optional<store::Team> team;
  // The team is optional, and is passed on only when the store located one alongside the device.
  if (located->has_team()) team = located->team();
  co_return is_entitled(located->device(), team, user_id) ? grpc::Status::OK : denied;
}

// The agent's error answer becomes the call's status; numbers outside the code range are UNKNOWN.
grpc::Status status_from_agent_error(const google::rpc::Status& error) {
  int code = error.code();
  // 0 through 16 are the gRPC status codes, so an agent error with code 5 becomes NOT_FOUND, while
  // 17 or -1 becomes UNKNOWN; the message is kept either way.
  auto status_code = (code >= 0 && code <= 16) ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::UNKNOWN;
  return {status_code, error.message()};
}

}  // namespace

awaitable<StatusOr<agent::TunnelRpcResponse>> handle(std::shared_ptr<const AgentGrpcServerV2> server,
                                                     Request<agent::TunnelRpcRequest> request, Timing timing) {
  logging::trace(kTarget, "handle()");
  auto& message = request.message;
  // Without an inner request there is nothing to publish, so the call is refused before any store
  // or Redis work.
  if (!message.has_request()) {
    co_return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "TunnelRpcRequest has no request to relay");
  }
  auto user_id = get_current_user_id(request.context.client_metadata());
  if (!user_id.ok()) co_return user_id.status();
  // The entitlement check runs only when the metadata names a current user.
  if (*user_id) {
    auto entitled = co_await check_caller_entitled(server, message.device_id(), **user_id);
    if (!entitled.ok()) co_return entitled;
  }

  agent::TunnelServerToAgent relayed = std::move(*message.mutable_request());
  // The id comes from the process-wide counter. The agent answers with it as response_to_id, and
  // the tunnel stores that answer under inbox_key(device, response_to_id), the same key polled
  // below.
  relayed.set_id(server->message_counter->fetch_add(1));
  std::string error;
  // JSON is the form the tunnel's outbox task reads back before forwarding the message to the
  // agent.
  auto text = proto::json::write(relayed, &error);
  if (!text) co_return internal(std::move(error));
  auto published = co_await server->redis_pool->publish(consts::redis::outbox_channel(message.device_id()),
                                                        std::move(*text));
  if (!published.ok()) co_return internal(published.status().error_message());
  // The device id is moved out of the request here, after its last use above.
  auto response = co_await get_response(std::move(server), std::move(*message.mutable_device_id()), relayed.id(), timing);
  co_return response;
}

awaitable<StatusOr<agent::TunnelRpcResponse>> get_response(std::shared_ptr<const AgentGrpcServerV2> server,
                                                           std::string device_id, std::uint64_t id, Timing timing) {
  // The wait is measured on the wall clock, as the answer's 60-second life in Redis is.
  auto deadline = std::chrono::system_clock::now() + timing.answer_wait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto key = consts::redis::inbox_key(device_id, id);
  // Each round sleeps before it reads. With the defaults of a 500 ms poll and a 60000 ms wait,
  // that is about 120 reads before giving up.
  while (std::chrono::system_clock::now() < deadline) {
    pause.expires_after(timing.poll_interval);
    co_await pause.async_wait(asio::use_awaitable);
    // GETDEL takes the answer out as it reads it, so each answer is returned once.
    auto value = co_await server->redis_pool->getdel(key);
    if (!value.ok()) co_return internal(value.status().error_message());
    // No answer yet is not an error; polling goes on until the deadline.
    if (!*value) continue;
    agent::TunnelRpcResponse response;
    std::string error;
    if (!proto::json::read(**value, response.mutable_response(), &error)) co_return internal(std::move(error));
    // An error answer from the agent becomes the call's status instead of a response.
    if (response.response().has_error()) co_return status_from_agent_error(response.response().error());
    co_return response;
  }
  co_return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Failed to receive a response from agent");
}

}  // namespace tarvex::agent_server::v2::tunnel_rpc
