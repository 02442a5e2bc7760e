// An agent's Redfish Ethernet interface to the store's.
#include "agent_to_store/redfish_ethernet_interface.h"

#include "agent_to_store/presence.h"

#include "agent_to_store/redfish_ip.h"

namespace tarvex::proto::agent_to_store {

using AgentInterface = agent_pb::RedfishEthernetInterface;
using StoreInterface = store_pb::RedfishEthernetInterface;


// Each DHCPv4 setting is copied only when set; fallback_address is moved, and the other six are
// scalars that are copied.
StoreInterface::DHCPv4 convert_dhcp_v4(AgentInterface::DHCPv4 from) {
  StoreInterface::DHCPv4 to;
  TARVEX_COPY_OPTIONAL(dhcp_enabled);
  TARVEX_MOVE_OPTIONAL(fallback_address);
  TARVEX_COPY_OPTIONAL(use_dns_servers);
  TARVEX_COPY_OPTIONAL(use_domain_name);
  TARVEX_COPY_OPTIONAL(use_gateway);
  TARVEX_COPY_OPTIONAL(use_ntp_servers);
  TARVEX_COPY_OPTIONAL(use_static_routes);
  return to;
}

// The same presence rule applies for DHCPv6, with operating_mode moved and the four use_ flags
// copied.
StoreInterface::DHCPv6 convert_dhcp_v6(AgentInterface::DHCPv6 from) {
  StoreInterface::DHCPv6 to;
  TARVEX_MOVE_OPTIONAL(operating_mode);
  TARVEX_COPY_OPTIONAL(use_dns_servers);
  TARVEX_COPY_OPTIONAL(use_domain_name);
  TARVEX_COPY_OPTIONAL(use_ntp_servers);
  TARVEX_COPY_OPTIONAL(use_rapid_commit);
  return to;
}

// The four VLAN settings are copied, each only when set, so an unset VLAN id stays distinct from
// id 0.
StoreInterface::VLAN convert_vlan(AgentInterface::VLAN from) {
  StoreInterface::VLAN to;
  TARVEX_COPY_OPTIONAL(tagged);
  TARVEX_COPY_OPTIONAL(vlan_enable);
  TARVEX_COPY_OPTIONAL(vlan_id);
  TARVEX_COPY_OPTIONAL(vlan_priority);
  return to;
}

// Copies the IPv4 and IPv6 auto-configuration flags, each only when set.
StoreInterface::StatelessAddressAutoConfig convert_stateless_address_auto_config(
    AgentInterface::StatelessAddressAutoConfig from) {
  StoreInterface::StatelessAddressAutoConfig to;
  TARVEX_COPY_OPTIONAL(ipv4_auto_config_enabled);
  TARVEX_COPY_OPTIONAL(ipv6_auto_config_enabled);
  return to;
}

StoreInterface convert_redfish_ethernet_interface(AgentInterface from) {
  StoreInterface to;
  // Scalars are copied and strings moved, each under its own presence check, so defaults set on
  // purpose survive.
  TARVEX_COPY_OPTIONAL(auto_neg);
  TARVEX_COPY_OPTIONAL(full_duplex);
  TARVEX_COPY_OPTIONAL(max_ipv6_static_addresses);
  TARVEX_COPY_OPTIONAL(mtu_size);
  TARVEX_COPY_OPTIONAL(speed_mbps);
  TARVEX_MOVE_OPTIONAL(fqdn);
  TARVEX_MOVE_OPTIONAL(host_name);
  TARVEX_MOVE_OPTIONAL(ipv6_default_gateway);
  TARVEX_MOVE_OPTIONAL(link_status);
  TARVEX_MOVE_OPTIONAL(mac_address);
  TARVEX_MOVE_OPTIONAL(permanent_mac_address);
  TARVEX_MOVE_OPTIONAL(team_mode);
  TARVEX_MOVE_OPTIONAL(uefi_device_path);
  // Swap takes the name server lists wholesale from the by-value argument, keeping order and
  // duplicates, without copying each entry.
  to.mutable_name_servers()->Swap(from.mutable_name_servers());
  to.mutable_static_name_servers()->Swap(from.mutable_static_name_servers());
  // The two enums share their numbers; one that neither names is kept as it is.
  if (from.has_ethernet_interface_type()) {
    to.set_ethernet_interface_type(static_cast<store_pb::RedfishEthernetInterfaceType>(from.ethernet_interface_type()));
  }
  // Nested settings are created on the store record only when the agent sent them, so an absent
  // block stays absent and an empty one stays present.
  if (from.has_dhcp_v4()) *to.mutable_dhcp_v4() = convert_dhcp_v4(std::move(*from.mutable_dhcp_v4()));
  if (from.has_dhcp_v6()) *to.mutable_dhcp_v6() = convert_dhcp_v6(std::move(*from.mutable_dhcp_v6()));
  if (from.has_stateless_address_auto_config()) {
    *to.mutable_stateless_address_auto_config() =
        convert_stateless_address_auto_config(std::move(*from.mutable_stateless_address_auto_config()));
  }
  if (from.has_vlan()) *to.mutable_vlan() = convert_vlan(std::move(*from.mutable_vlan()));
  // Current and static IPv4 addresses go through the same element converter, and each list keeps
  // its order.
  TARVEX_CONVERT_EACH(ipv4_addresses, convert_ipv4_address);
  TARVEX_CONVERT_EACH(ipv4_static_addresses, convert_ipv4_address);
  // The IPv6 lists each use their own converter, for plain, policy, static and static gateway
  // entries.
  TARVEX_CONVERT_EACH(ipv6_addresses, convert_ipv6_address);
  TARVEX_CONVERT_EACH(ipv6_address_policy_table, convert_ipv6_address_policy);
  TARVEX_CONVERT_EACH(ipv6_static_addresses, convert_ipv6_static_address);
  TARVEX_CONVERT_EACH(ipv6_static_default_gateways, convert_ipv6_gateway_static_address);
  return to;
}


}  // namespace tarvex::proto::agent_to_store
