// GetFileInfo: one file's metadata (id, size, name) as the store has it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mod.h"
#include "status_or.h"
#include "tarvex/agent/v2/file_info_ops.pb.h"

namespace tarvex::agent_server::v2::get_file_info {

boost::asio::awaitable<StatusOr<agent::v2::GetFileInfoResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<agent::v2::GetFileInfoRequest> request);

}  // namespace tarvex::agent_server::v2::get_file_info
