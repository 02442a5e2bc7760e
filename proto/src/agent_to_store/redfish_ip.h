// An agent's Redfish IP address records to the store's: addresses, policies and static
// gateways, every field copied with its presence.
#pragma once

#include "tarvex/agent/v2/redfish_ip.pb.h"
#include "tarvex/store/v1/redfish_ip.pb.h"

namespace tarvex::proto::agent_to_store {

tarvex::store::v1::IPv4Address convert_ipv4_address(tarvex::agent::v2::IPv4Address from);
tarvex::store::v1::IPv6Address convert_ipv6_address(tarvex::agent::v2::IPv6Address from);
tarvex::store::v1::IPv6AddressPolicy convert_ipv6_address_policy(tarvex::agent::v2::IPv6AddressPolicy from);
tarvex::store::v1::IPv6StaticAddress convert_ipv6_static_address(tarvex::agent::v2::IPv6StaticAddress from);
tarvex::store::v1::IPv6GatewayStaticAddress convert_ipv6_gateway_static_address(
    tarvex::agent::v2::IPv6GatewayStaticAddress from);

}  // namespace tarvex::proto::agent_to_store
