// Stores an agent's Redfish computer system and copies its name, maker, model and UUID into the
// device record; used by StoreRedfishComputerSystem and by the tunnel for the agent's answers.
#pragma once

#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "redis.h"
#include "tarvex/agent/v2/redfish_computer_system.pb.h"
#include "tarvex/store/v1/device.pb.h"

namespace tarvex::agent_server::v2::handle_latest_redfish_computer_system {

// Under the agent's Redis lock: finds the agent's device, upserts the converted record and
// updates the device when a value changed. No device for the agent: a Warn line and success
// (with a user: PERMISSION_DENIED). With a user, only a user entitled to the device may store.
boost::asio::awaitable<grpc::Status> handle(std::shared_ptr<grpc::Channel> store_channel,
                                            std::shared_ptr<redis::Pool> redis_pool, std::string agent_id,
                                            agent::v2::RedfishComputerSystem computer_system,
                                            std::optional<std::string> current_user_id = std::nullopt);

// Copies the reported name (only into an empty one), manufacturer, model and UUID (when present
// and different) into `device`; says whether anything changed.
bool apply_computer_system(const agent::v2::RedfishComputerSystem& computer_system, store::v1::Device* device);

}  // namespace tarvex::agent_server::v2::handle_latest_redfish_computer_system
