// An agent's Redfish Ethernet interface to the store's: every field with its presence, enum
// numbers and order.
#include "agent_to_store/redfish_ethernet_interface.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "agent_to_store/every_field_for_test.h"

namespace tarvex::proto::agent_to_store {
namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using google::protobuf::util::MessageDifferencer;

// Builds the expected result by parsing the agent message's wire bytes as the store type. The
// converted message must then equal that parse field by field and serialize to the very same
// bytes, so a dropped field, a lost presence bit or a reordered repeated element each show up
// here.
void expect_same_as_twin(const agent::RedfishEthernetInterface& interface) {
  store::RedfishEthernetInterface twin;
  ASSERT_TRUE(twin.ParseFromString(interface.SerializeAsString()));
  auto converted = convert_redfish_ethernet_interface(interface);
  EXPECT_TRUE(MessageDifferencer::Equals(converted, twin)) << converted.DebugString() << "\nvs\n" << twin.DebugString();
  EXPECT_EQ(converted.SerializeAsString(), interface.SerializeAsString());
}

// set_every_field fills each field from a running counter. The asserts check that the filler
// produced two elements in a repeated field and set an optional field inside the nested VLAN, so
// the comparison below has more than defaults to compare.
TEST(ConvertRedfishEthernetInterface, EveryFieldIsCopied) {
  agent::RedfishEthernetInterface interface;
  int counter = 0;
  testing::set_every_field(&interface, counter);
  ASSERT_EQ(interface.ipv6_static_default_gateways_size(), 2);
  ASSERT_TRUE(interface.vlan().has_vlan_priority());
  expect_same_as_twin(interface);
}

TEST(ConvertRedfishEthernetInterface, EnumNumbersAreCopied) {
  // Seven has no named value in either enum. It must still reach the store message as the same
  // number, set and present, rather than being dropped or replaced by a default.
  struct Case {
    int type;
    store::RedfishEthernetInterfaceType expected;
  } cases[] = {{agent::EIT_Physical, store::REIT_Physical},
               {agent::EIT_Virtual, store::REIT_Virtual},
               {7, static_cast<store::RedfishEthernetInterfaceType>(7)}};
  for (const auto& c : cases) {
    agent::RedfishEthernetInterface interface;
    interface.set_ethernet_interface_type(static_cast<agent::EthernetInterfaceType>(c.type));
    auto converted = convert_redfish_ethernet_interface(interface);
    EXPECT_TRUE(converted.has_ethernet_interface_type()) << c.type;
    EXPECT_EQ(converted.ethernet_interface_type(), c.expected);
  }
  // An enum that was never set stays unset instead of turning into its zero value.
  EXPECT_FALSE(convert_redfish_ethernet_interface(agent::RedfishEthernetInterface()).has_ethernet_interface_type());
}

// Each setter here stores a default value (false, 0, ""), an empty submessage, or an address entry
// with no address. The checks show that explicit presence survives even when the value equals the
// default, and that repeated fields keep the order they were given instead of being sorted.
TEST(ConvertRedfishEthernetInterface, PresenceAndOrderAreKept) {
  agent::RedfishEthernetInterface interface;
  interface.set_auto_neg(false);
  interface.set_mtu_size(0);
  interface.set_uefi_device_path("");
  interface.mutable_dhcp_v4();
  interface.mutable_vlan()->set_tagged(false);
  for (const char* address : {"10.0.0.9", "10.0.0.1", "192.168.1.4"}) interface.add_ipv4_addresses()->set_address(address);
  interface.add_ipv4_addresses();  // an entry without an address is kept too
  interface.add_ipv6_static_addresses();
  interface.add_name_servers("b");
  interface.add_name_servers("a");
  expect_same_as_twin(interface);

  auto converted = convert_redfish_ethernet_interface(interface);
  EXPECT_TRUE(converted.has_auto_neg());
  EXPECT_TRUE(converted.has_mtu_size());
  EXPECT_FALSE(converted.has_full_duplex());
  EXPECT_TRUE(converted.has_uefi_device_path());
  EXPECT_TRUE(converted.has_dhcp_v4());
  EXPECT_FALSE(converted.dhcp_v4().has_dhcp_enabled());
  EXPECT_FALSE(converted.has_dhcp_v6());
  EXPECT_TRUE(converted.vlan().has_tagged());
  EXPECT_FALSE(converted.vlan().has_vlan_id());
  // Four entries: the three addresses plus the empty one added after them.
  ASSERT_EQ(converted.ipv4_addresses_size(), 4);
  EXPECT_EQ(converted.ipv4_addresses(0).address(), "10.0.0.9");
  EXPECT_EQ(converted.ipv4_addresses(2).address(), "192.168.1.4");
  EXPECT_FALSE(converted.ipv4_addresses(3).has_address());
  EXPECT_EQ(converted.name_servers(0), "b");
}

}  // namespace
}  // namespace tarvex::proto::agent_to_store
