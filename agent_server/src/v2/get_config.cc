// GetConfig: looks the configuration up in the store and converts what it finds.
#include "get_config.h"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

#include <utility>

#include "backend_methods.h"
#include "store_to_agent/config.h"

namespace tarvex::agent_server::v2::get_config {

boost::asio::awaitable<StatusOr<agent::v2::GetConfigResponse>> handle(std::shared_ptr<const AgentGrpcServerV2> server,
                                                                     Request<agent::v2::GetConfigRequest> request) {
  store::v1::FindDeviceConfigRequest find;
  find.set_id(std::move(*request.message.mutable_id()));
  auto found = co_await backend::call(server->store_channel, backend::store::kFindDeviceConfig, std::move(find));
  if (!found.ok()) co_return std::move(found).take_status();

  agent::v2::GetConfigResponse response;
  // A store answer without the record is not an error here: the agent gets an empty answer.
  if (found->has_device_config()) {
    *response.mutable_config() = proto::store_to_agent::convert_config(std::move(*found->mutable_device_config()));
  }
  co_return response;
}

}  // namespace tarvex::agent_server::v2::get_config
