// Which stored records a store filter selects.
#include "record_filters.h"

#include <algorithm>
#include <cctype>

namespace tarvex::devstore {
namespace {

using store::v1::Device;

bool contains(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& value) {
  // A linear search, used for the short id, tag and team lists of filters and records.
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A device holds MACs both as a list and per interface; either counts.
bool has_mac(const Device& device, const std::string& wanted) {
  // The wanted MAC is normalized once and each held one before comparing, so "AA:BB" matches
  // "aa:bb".
  const std::string mac = normalized_mac(wanted);
  for (const auto& held : device.mac_addrs()) {
    if (normalized_mac(held) == mac) return true;
  }
  // The interface name plays no part in the match.
  for (const auto& [interface, held] : device.mac_addr_by_interface()) {
    if (normalized_mac(held) == mac) return true;
  }
  return false;
}

bool owned_by_account(const Device& device, const std::string& account_id) {
  // The owner is a oneof, so a team-owned device never matches an account id, even one with the
  // same text.
  return device.owner_case() == Device::kOwnerAccountId && device.owner_account_id() == account_id;
}

bool owned_by_team(const Device& device, const std::string& team_id) {
  return device.owner_case() == Device::kOwnerTeamId && device.owner_team_id() == team_id;
}

}  // namespace

std::string normalized_mac(std::string mac) {
  // Only the case changes; separators are kept, so "aa-bb" does not match "aa:bb". The `unsigned
  // char` parameter keeps `tolower` defined for bytes above 127.
  std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
  return mac;
}

bool device_matches(const store::v1::DeviceFilter& filter, const Device& device) {
  // An optional field of the record matches only when the record has it.
#define TARVEX_OPTIONAL_EQUALS(field) \
  if (filter.has_##field() && !(device.has_##field() && device.field() == filter.field())) return false
  // For example, a filter with `asset_tag` set to "" selects only devices whose `asset_tag` is
  // present and empty.
  TARVEX_OPTIONAL_EQUALS(agent_id);
  TARVEX_OPTIONAL_EQUALS(asset_tag);
  TARVEX_OPTIONAL_EQUALS(chassis_id);
  TARVEX_OPTIONAL_EQUALS(fan_profile_id);
  TARVEX_OPTIONAL_EQUALS(serial_number);
  TARVEX_OPTIONAL_EQUALS(device_type_id);
#undef TARVEX_OPTIONAL_EQUALS

  // These fields are compared directly, so a present filter value "" matches a record whose field
  // is empty.
  if (filter.has_id() && device.id() != filter.id()) return false;
  if (filter.has_name() && device.name() != filter.name()) return false;
  if (filter.has_created_by_account_id() && device.created_by_account_id() != filter.created_by_account_id()) {
    return false;
  }
  if (filter.has_owner_account_id() && !owned_by_account(device, filter.owner_account_id())) return false;
  if (filter.has_owner_team_id() && !owned_by_team(device, filter.owner_team_id())) return false;
  if (filter.has_create_by_or_owner_account_id()) {
    const auto& account = filter.create_by_or_owner_account_id();
    // Either the creator or the owning account may match.
    if (device.created_by_account_id() != account && !owned_by_account(device, account)) return false;
  }
  if (filter.has_owner_account_id_or_one_of_owner_team_ids()) {
    const auto& owners = filter.owner_account_id_or_one_of_owner_team_ids();
    // The account arm compares `account_id` even when it is empty. The team arm needs the device
    // to be team-owned with its team in the list.
    bool owned = owned_by_account(device, owners.account_id()) ||
                 (device.owner_case() == Device::kOwnerTeamId && contains(owners.team_ids(), device.owner_team_id()));
    if (!owned) return false;
  }
  if (filter.has_mac_addr() && !has_mac(device, filter.mac_addr())) return false;
  // A list of MACs selects a device holding any one of them.
  if (!filter.mac_addrs().empty() && std::none_of(filter.mac_addrs().begin(), filter.mac_addrs().end(),
                                                  [&](const std::string& mac) { return has_mac(device, mac); })) {
    return false;
  }
  if (!filter.ids().empty() && !contains(filter.ids(), device.id())) return false;
  // Tags also match when any single one is present.
  if (!filter.tag_ids().empty() &&
      std::none_of(filter.tag_ids().begin(), filter.tag_ids().end(),
                   [&](const std::string& tag) { return contains(device.tag_ids(), tag); })) {
    return false;
  }
  return true;
}

bool service_instance_matches(const store::v1::ServiceInstanceFilter& filter,
                              const store::v1::ServiceInstance& instance) {
  using store::v1::ServiceInstance;
  if (filter.has_created_by_account_id() && instance.created_by_account_id() != filter.created_by_account_id()) {
    return false;
  }
  if (filter.has_plan_id() && instance.plan_id() != filter.plan_id()) return false;
  if (filter.has_service_id() && instance.service_id() != filter.service_id()) return false;
  if (filter.has_owner_account_id() && !(instance.owner_case() == ServiceInstance::kOwnerAccountId &&
                                         instance.owner_account_id() == filter.owner_account_id())) {
    return false;
  }
  // `deleted` true selects records with `deleted_at`, and false selects those without it.
  if (filter.has_deleted() && instance.has_deleted_at() != filter.deleted()) return false;
  if (filter.has_device_id() && !contains(instance.device_ids(), filter.device_id())) return false;
  // No record holds a service tag; a condition on one selects nothing.
  if (filter.has_service_tag()) return false;
  return true;
}

}  // namespace tarvex::devstore
