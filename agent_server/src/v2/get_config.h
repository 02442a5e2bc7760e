// GetConfig: a device configuration, fetched from the store and converted for the agent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mod.h"
#include "status_or.h"
#include "tarvex/agent/v2/config_ops.pb.h"

namespace tarvex::agent_server::v2::get_config {

boost::asio::awaitable<StatusOr<agent::v2::GetConfigResponse>> handle(std::shared_ptr<const AgentGrpcServerV2> server,
                                                                     Request<agent::v2::GetConfigRequest> request);

}  // namespace tarvex::agent_server::v2::get_config
