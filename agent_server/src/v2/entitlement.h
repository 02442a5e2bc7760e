// Who may act on a device: its owning account, or the owner or a member of its owning team.
#pragma once

#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/store/v1/device.pb.h"
#include "tarvex/store/v1/team.pb.h"

namespace tarvex::agent_server::v2 {

// One answer for "not yours" and "no such device", so that callers cannot probe which exist.
inline constexpr std::string_view kNotEntitled = "Not entitled to act on this device";

// `team` is the device's team as LocateDevice gives it; it counts only when it is the team that
// owns the device. An empty user is entitled to nothing.
bool is_entitled(const store::v1::Device& device, const std::optional<store::v1::Team>& team, std::string_view user);

// OK when `user` is entitled to `device`, PERMISSION_DENIED (kNotEntitled) when not. Asks the
// store for the device's team (LocateDevice) only when a team owns it; that call's failure is
// returned unchanged.
boost::asio::awaitable<grpc::Status> check_entitlement(std::shared_ptr<grpc::Channel> store_channel,
                                                       store::v1::Device device, std::string user);

}  // namespace tarvex::agent_server::v2
