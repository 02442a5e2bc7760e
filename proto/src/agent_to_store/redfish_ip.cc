// An agent's Redfish IP address records to the store's.
#include "agent_to_store/redfish_ip.h"

#include "agent_to_store/presence.h"

namespace tarvex::proto::agent_to_store {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;


// Every field goes through the presence-keeping macros from presence.h, so a field unset in from
// stays unset in the result.
store::IPv4Address convert_ipv4_address(agent::IPv4Address from) {
  store::IPv4Address to;
  TARVEX_MOVE_OPTIONAL(address);
  TARVEX_MOVE_OPTIONAL(address_origin);
  TARVEX_MOVE_OPTIONAL(gateway);
  TARVEX_MOVE_OPTIONAL(subnet_mask);
  return to;
}

store::IPv6Address convert_ipv6_address(agent::IPv6Address from) {
  store::IPv6Address to;
  TARVEX_MOVE_OPTIONAL(address);
  TARVEX_MOVE_OPTIONAL(address_origin);
  TARVEX_MOVE_OPTIONAL(address_state);
  TARVEX_COPY_OPTIONAL(prefix_length);
  return to;
}

store::IPv6AddressPolicy convert_ipv6_address_policy(agent::IPv6AddressPolicy from) {
  store::IPv6AddressPolicy to;
  TARVEX_MOVE_OPTIONAL(label);
  TARVEX_COPY_OPTIONAL(precedence);
  TARVEX_MOVE_OPTIONAL(prefix);
  return to;
}

// Unlike the other records, address and prefix_length are set without looking at their presence in
// from.
store::IPv6StaticAddress convert_ipv6_static_address(agent::IPv6StaticAddress from) {
  store::IPv6StaticAddress to;
  // from is a by-value parameter, so moving its string out leaves the caller's message as it was.
  to.set_address(std::move(*from.mutable_address()));
  to.set_prefix_length(from.prefix_length());
  return to;
}

// Only prefix_length goes through the presence-keeping form here; address is set unconditionally.
store::IPv6GatewayStaticAddress convert_ipv6_gateway_static_address(agent::IPv6GatewayStaticAddress from) {
  store::IPv6GatewayStaticAddress to;
  to.set_address(std::move(*from.mutable_address()));
  TARVEX_COPY_OPTIONAL(prefix_length);
  return to;
}


}  // namespace tarvex::proto::agent_to_store
