// The device quota: whether a user's Systems Management plan allows registering one more device.
//
// Stateless: every check reads the user's service instances, the plan and the device count from
// the store afresh.
#pragma once

#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "status_or.h"

namespace tarvex::common::device_quota {

inline constexpr std::string_view kLogTarget = "common::device_quota";

// The part of a plan's metadata JSON that the quota reads; other keys are ignored.
struct PlanMetadata {
  std::optional<std::uint32_t> max_devices;  // "maxDevices"; missing or null: no limit
};

// Reads exactly one JSON object. A key given twice, a "maxDevices" that is not null or an
// unsigned 32-bit integer written without fraction or exponent, bad syntax or trailing content:
// INTERNAL with the description of what is wrong.
StatusOr<PlanMetadata> parse_plan_metadata(std::string_view json);

// (number of the user's devices, the plan's device limit if any).
using DeviceCountAndQuota = std::pair<std::uint32_t, std::optional<std::uint32_t>>;

// Reads the user's first Systems Management instance, its plan and the user's devices, in that
// order. A store failure comes back unchanged; no instance: FAILED_PRECONDITION.
boost::asio::awaitable<StatusOr<DeviceCountAndQuota>> get_device_count_and_quota(
    std::shared_ptr<grpc::Channel> store_channel, std::string user_id);

// OK when one more device is allowed; FAILED_PRECONDITION when the limit is reached, or the
// failure of get_device_count_and_quota.
boost::asio::awaitable<grpc::Status> can_add_device_based_on_systems_management_plan(
    std::shared_ptr<grpc::Channel> store_channel, std::string user_id);

}  // namespace tarvex::common::device_quota
