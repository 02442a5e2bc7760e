// An agent's Redfish Ethernet interface to the store's, with its DHCP, VLAN and address
// auto-configuration parts: every field copied, optional ones with their presence.
#pragma once

#include "tarvex/agent/v2/redfish_ethernet_interface.pb.h"
#include "tarvex/store/v1/redfish_ethernet_interface.pb.h"

namespace tarvex::proto::agent_to_store {

namespace agent_pb = tarvex::agent::v2;
namespace store_pb = tarvex::store::v1;

store_pb::RedfishEthernetInterface convert_redfish_ethernet_interface(agent_pb::RedfishEthernetInterface from);
store_pb::RedfishEthernetInterface::DHCPv4 convert_dhcp_v4(agent_pb::RedfishEthernetInterface::DHCPv4 from);
store_pb::RedfishEthernetInterface::DHCPv6 convert_dhcp_v6(agent_pb::RedfishEthernetInterface::DHCPv6 from);
store_pb::RedfishEthernetInterface::VLAN convert_vlan(agent_pb::RedfishEthernetInterface::VLAN from);
store_pb::RedfishEthernetInterface::StatelessAddressAutoConfig convert_stateless_address_auto_config(
    agent_pb::RedfishEthernetInterface::StatelessAddressAutoConfig from);

}  // namespace tarvex::proto::agent_to_store
