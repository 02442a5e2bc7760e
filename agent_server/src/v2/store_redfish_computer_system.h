// StoreRedfishComputerSystem: an agent pushes its Redfish computer system to be stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mod.h"
#include "status_or.h"
#include "tarvex/agent/v2/redfish_computer_system_ops.pb.h"

namespace tarvex::agent_server::v2::store_redfish_computer_system {

boost::asio::awaitable<StatusOr<agent::v2::StoreRedfishComputerSystemResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<agent::v2::StoreRedfishComputerSystemRequest> request);

}  // namespace tarvex::agent_server::v2::store_redfish_computer_system
