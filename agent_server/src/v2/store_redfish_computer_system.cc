// StoreRedfishComputerSystem: refuses a request without its payload, then stores it as the
// tunnel's answers are stored, checking the caller's entitlement when a user is named.
#include "v2/store_redfish_computer_system.h"

#include <utility>

#include "v2/handle_latest_redfish_computer_system.h"
#include "v2/metadata.h"

namespace tarvex::agent_server::v2::store_redfish_computer_system {

boost::asio::awaitable<StatusOr<agent::v2::StoreRedfishComputerSystemResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<agent::v2::StoreRedfishComputerSystemRequest> request) {
  auto& message = request.message;
  if (!message.has_computer_system()) {
    co_return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Missing computer_system");
  }
  auto user = get_current_user_id(request.context.client_metadata());
  if (!user.ok()) co_return std::move(user).take_status();

  auto status = co_await handle_latest_redfish_computer_system::handle(
      server->store_channel, server->redis_pool, std::move(*message.mutable_agent_id()),
      std::move(*message.mutable_computer_system()), std::move(*user));
  if (!status.ok()) co_return status;
  co_return agent::v2::StoreRedfishComputerSystemResponse();
}

}  // namespace tarvex::agent_server::v2::store_redfish_computer_system
