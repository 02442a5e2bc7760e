// Startup: finds or registers the agent's device, makes sure it has a configuration, marks it
// active and answers the configuration's id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mod.h"
#include "status_or.h"
#include "tarvex/agent/v2/startup_ops.pb.h"
#include "tarvex/store/v1/device.pb.h"

namespace tarvex::agent_server::v2::startup {

inline constexpr std::string_view kLogTarget = "tarvex_agent_server_new::v2::startup";
// The activity mark lasts a little longer than an agent's heartbeat.
inline constexpr std::uint32_t kActiveDeviceTtlSecs = 5;
// One registration per user at a time, across processes. The lock outlives a crashed holder only
// by its expiry; a registration waits at most kRegistrationLockMaxWait for another to finish.
inline constexpr std::chrono::milliseconds kRegistrationLockTtl{30000};
inline constexpr std::chrono::milliseconds kRegistrationLockMaxWait{10000};

// The Redis key of a user's registration lock.
std::string registration_lock_key(std::string_view user_id);

boost::asio::awaitable<StatusOr<agent::v2::StartupResponse>> handle(std::shared_ptr<const AgentGrpcServerV2> server,
                                                                    Request<agent::v2::StartupRequest> request);

// The device of the agent: found by agent id (as stored), found by MAC address or newly created
// (then with a configuration, asking the reconfiguration service when it has none).
// PERMISSION_DENIED for a found device that `user_id` is not entitled to.
boost::asio::awaitable<StatusOr<store::v1::Device>> find_or_create_device_on_startup(
    std::shared_ptr<const AgentGrpcServerV2> server, std::string user_id, agent::v2::StartupRequest request);

// OK when the user's plan allows one more device.
boost::asio::awaitable<grpc::Status> ensure_can_add_device_based_on_systems_management_plan(
    std::shared_ptr<const AgentGrpcServerV2> server, std::string user_id);

// "aarch64" -> "arm64", "arm" -> "armhf", "x86_64" -> "amd64"; anything else has no Debian name.
std::optional<std::string> target_to_debian_host_arch(std::string_view target_arch);

}  // namespace tarvex::agent_server::v2::startup
