// Who may act on a device.
#include "v2/entitlement.h"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

#include <algorithm>
#include <utility>

#include "backend_methods.h"

namespace tarvex::agent_server::v2 {

// An account-owned device matches only its owning account; a team-owned device matches that team's
// owning account or any member, but only when `team` is the owning team. With owner_team_id t1 and
// team id t2 the answer is false even for a member.
bool is_entitled(const store::v1::Device& device, const std::optional<store::v1::Team>& team, std::string_view user) {
  // Checked first, so an empty user never matches, even an owner id that is itself empty.
  if (user.empty()) return false;
  switch (device.owner_case()) {
    case store::v1::Device::kOwnerAccountId:
      return device.owner_account_id() == user;
    case store::v1::Device::kOwnerTeamId: {
      if (!team || team->id() != device.owner_team_id()) return false;
      if (team->owner_case() == store::v1::Team::kOwnerAccountId && team->owner_account_id() == user) return true;
      const auto& members = team->member_account_ids();
      return std::find(members.begin(), members.end(), user) != members.end();
    }
    case store::v1::Device::OWNER_NOT_SET:
      break;
  }
  return false;
}

boost::asio::awaitable<grpc::Status> check_entitlement(std::shared_ptr<grpc::Channel> store_channel,
                                                       store::v1::Device device, std::string user) {
  std::optional<store::v1::Team> team;
  // The store is asked only when a team owns the device and there is a user; otherwise `team`
  // stays empty.
  if (device.owner_case() == store::v1::Device::kOwnerTeamId && !user.empty()) {
    store::v1::LocateDeviceRequest locate;
    locate.set_id(device.id());
    auto located = co_await backend::call(std::move(store_channel), backend::store::kLocateDevice, std::move(locate));
    if (!located.ok()) co_return std::move(located).take_status();
    // A located device without a team leaves `team` empty, so is_entitled then refuses a
    // team-owned device.
    if (located->has_team()) team = std::move(*located->mutable_team());
  }
  if (!is_entitled(device, team, user)) co_return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kNotEntitled));
  co_return grpc::Status::OK;
}

}  // namespace tarvex::agent_server::v2
