// GetFileInfo: looks the file up in the store and converts what it finds.
#include "get_file_info.h"

#include <utility>

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

#include "backend_methods.h"
#include "store_to_agent/file_info.h"

namespace tarvex::agent_server::v2::get_file_info {

boost::asio::awaitable<StatusOr<agent::v2::GetFileInfoResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<agent::v2::GetFileInfoRequest> request) {
  store::v1::FindFileInfoRequest find;
  find.set_id(std::move(*request.message.mutable_id()));
  auto found = co_await backend::call(server->store_channel, backend::store::kFindFileInfo, std::move(find));
  if (!found.ok()) co_return std::move(found).take_status();

  agent::v2::GetFileInfoResponse response;
  // A store that answers without the record is not an error here: the agent gets an empty answer.
  if (found->has_file_info()) {
    *response.mutable_file_info() = proto::store_to_agent::convert_file_info(std::move(*found->mutable_file_info()));
  }
  co_return response;
}

}  // namespace tarvex::agent_server::v2::get_file_info
