// What the two Redfish inventory handlers share: the per-agent lock that keeps two reports
// from overwriting each other's device changes, and finding the device that runs the agent.
#pragma once

#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redis.h"
#include "status_or.h"
#include "tarvex/store/v1/device.pb.h"

namespace tarvex::agent_server::v2::redfish_ingestion {

// Long enough for a find, an upsert and an update; a crashed holder blocks others only this long.
inline constexpr std::chrono::milliseconds kLockTtl{30000};
inline constexpr std::chrono::milliseconds kLockMaxWait{10000};

std::string lock_key(std::string_view agent_id);

// Takes the agent's lock. No pool, Redis failing or the lock held past kLockMaxWait: UNAVAILABLE.
boost::asio::awaitable<StatusOr<redis::Lock>> lock_agent(std::shared_ptr<redis::Pool> pool, std::string agent_id);

// The first device the store lists for the agent id, or nullopt (after a Warn line under
// `log_target`) when it lists none. With a user, a device the user is not entitled to, and no
// device at all, are PERMISSION_DENIED instead.
boost::asio::awaitable<StatusOr<std::optional<store::v1::Device>>> find_agent_device(
    std::shared_ptr<grpc::Channel> store_channel, std::string agent_id, std::optional<std::string> current_user_id,
    std::string_view log_target);

// Writes the device back with the report's changes (UpdateDevice); the store's status unchanged.
boost::asio::awaitable<grpc::Status> update_device(std::shared_ptr<grpc::Channel> store_channel,
                                                   store::v1::Device device);

}  // namespace tarvex::agent_server::v2::redfish_ingestion
