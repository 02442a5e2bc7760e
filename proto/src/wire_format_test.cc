// Golden encodings derived by hand from the protobuf wire format: they pin field numbers, types
// and presence of the schema, which peers rely on and which the generated code cannot check.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "descriptor_set.h"
#include "tarvex/agent/v2/agent_action.pb.h"
#include "tarvex/agent/v2/agent_service.pb.h"
#include "tarvex/agent/v2/config.pb.h"
#include "tarvex/agent/v2/config_ops.pb.h"
#include "tarvex/agent/v2/fan.pb.h"
#include "tarvex/agent/v2/i2c_ops.pb.h"
#include "tarvex/agent/v2/metrics.pb.h"
#include "tarvex/agent/v2/network_ops.pb.h"
#include "tarvex/agent/v2/redfish_computer_system.pb.h"
#include "tarvex/agent/v2/redfish_computer_system_ops.pb.h"
#include "tarvex/agent/v2/redfish_ethernet_interface.pb.h"
#include "tarvex/agent/v2/startup_ops.pb.h"
#include "tarvex/agent/v2/tunnel.pb.h"
#include "tarvex/reconfig/v1/reconfig_service.pb.h"
#include "tarvex/store/v1/device.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/metric.pb.h"

namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using std::string_literals::operator""s;

// A serialisation failure counts as a test failure, but the output is still returned so the
// comparison shows what was produced.
std::string encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// A parse failure is flagged in the same way, and the caller still gets whatever was read.
template <typename M>
M decode(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// With explicit presence, a field set to an empty or zero value is still written. A reader can
// then tell it apart from an unset field.
TEST(WireFormat, OptionalFieldsKeepExplicitPresence) {
  agent::StartupRequest absent;
  EXPECT_EQ(encode(absent), "");
  agent::StartupRequest empty;
  empty.set_agent_id("");
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2), followed by a length of 0.
  EXPECT_EQ(encode(empty), "\x0a\x00"s);
  EXPECT_FALSE(decode<agent::StartupRequest>("").has_agent_id());
  EXPECT_TRUE(decode<agent::StartupRequest>("\x0a\x00"s).has_agent_id());

  agent::Config config;
  config.set_indicator_led(agent::ILED_Blinking);  // field 16, varint: tag 0x80 0x01
  EXPECT_EQ(encode(config), "\x80\x01\x00"s);
  agent::Config with_fan;
  // Calling mutable_fan alone marks the sub-message present, even though none of its fields is
  // set.
  with_fan.mutable_fan();  // field 9, empty embedded message
  EXPECT_EQ(encode(with_fan), "\x4a\x00"s);
  auto fan_back = decode<agent::Config>("\x4a\x00"s);
  EXPECT_TRUE(fan_back.has_fan());
  EXPECT_FALSE(fan_back.has_chassis_fan());
  // The scheme of an empty fan reads as the zero value.
  EXPECT_EQ(fan_back.fan().scheme(), agent::FAN_OFF);

  agent::TunnelServerToAgent envelope;
  EXPECT_EQ(encode(envelope), "");
  envelope.set_id(7);
  // Zero is written only because response_to_id has presence; id 7 comes first as field 1.
  envelope.set_response_to_id(0);
  EXPECT_EQ(encode(envelope), "\x08\x07\x10\x00"s);
  EXPECT_TRUE(decode<agent::TunnelServerToAgent>("\x10\x00"s).has_response_to_id());

  agent::RedfishComputerSystem system;
  system.set_manufacturer("");
  EXPECT_EQ(encode(system), "\x22\x00"s);
  agent::RedfishEthernetInterface nic;
  nic.set_auto_neg(false);
  EXPECT_EQ(encode(nic), "\x08\x00"s);

  store::DeviceFilter filter;
  filter.set_agent_id("");  // field 18: tag 0x92 0x01
  EXPECT_EQ(encode(filter), "\x92\x01\x00"s);
  store::DeviceFilter no_macs;
  // Touching an empty repeated field writes nothing, because repeated fields have no presence.
  no_macs.mutable_mac_addrs();
  EXPECT_EQ(encode(no_macs), "");
}

// Plain proto3 fields equal to their default are skipped, so these enum settings leave the
// messages empty.
TEST(WireFormat, SingularDefaultsAreNotWritten) {
  agent::RedfishResetRequest reset;
  reset.set_reset_type(agent::RT_ForceOff);
  EXPECT_EQ(encode(reset), "");

  agent::NetworkRequest::Http http;
  http.set_method(agent::NetworkRequest::Http::Head);
  EXPECT_EQ(encode(http), "");

  agent::MetricFamily family;
  family.set_name("n");
  family.add_metrics();
  // The added empty metric is still written as an entry of length 0, since repeated elements are
  // written even when empty.
  EXPECT_EQ(encode(family), "\x0a\x01n\x22\x00"s);

  EXPECT_EQ(encode(agent::NoopRequest()), "");
  EXPECT_EQ(encode(agent::StoreMetricsResponse()), "");
}

TEST(WireFormat, FieldNumbersAndTypesOfRepresentativeMessages) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  agent::StartupRequest startup;
  startup.set_agent_version("v");
  startup.set_hostname("h");
  startup.set_fqdn("f");
  startup.add_ip_addrs("i");
  startup.add_mac_addrs("m");
  startup.set_target_arch("a");

  agent::GetConfigRequest get_config;
  get_config.set_id("c");

  agent::MetricBucket bucket;
  bucket.set_cumulative_count(1);
  // Infinity shows that the double is written as fixed 64 bits, little-endian, not as a varint.
  bucket.set_upper_bound(std::numeric_limits<double>::infinity());

  agent::RedfishEthernetInterface nic;
  nic.set_speed_mbps(std::uint64_t{1} << 32);  // field 21, a 64-bit value
  nic.set_uefi_device_path("p");               // field 26

  store::Device device;
  // Field numbers above 15 need two tag bytes, which these golden strings cover.
  device.set_id("d");
  device.set_owner_account_id("u");  // field 24
  device.set_config_id("c");         // field 43

  tarvex::reconfig::v1::ReconfigureDeviceResponse reconfigured;
  reconfigured.set_device_was_reconfigured(true);
  reconfigured.set_device_config_id("x");

  agent::TunnelAgentToServer answer;
  answer.set_id(12);
  answer.set_response_to_id(7);
  answer.mutable_set_agent_id_request()->set_agent_id("a");

  const Case cases[] = {
      {"StartupRequest", encode(startup), "\x12\x01v\x1a\x01h\x22\x01" "f\x2a\x01i\x32\x01m\x3a\x01" "a"s},
      {"GetConfigRequest uses field 2", encode(get_config), "\x12\x01" "c"s},
      {"MetricBucket infinity", encode(bucket), "\x08\x01\x11\x00\x00\x00\x00\x00\x00\xf0\x7f"s},
      {"speed_mbps above 2^32", encode(nic), "\xa8\x01\x80\x80\x80\x80\x10\xd2\x01\x01p"s},
      {"Device owner and config", encode(device), "\x0a\x01" "d\xc2\x01\x01u\xda\x02\x01" "c"s},
      {"ReconfigureDeviceResponse", encode(reconfigured), "\x08\x01\x22\x01x"s},
      {"TunnelAgentToServer", encode(answer), "\x08\x0c\x10\x07\x3a\x03\x0a\x01" "a"s},
  };
  for (const auto& c : cases) {
    // The name labels each case, so one wrong encoding does not hide the others.
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Packed encoding writes one length-prefixed field. 1 is a single byte and 300 is the varint 0xac
// 0x02, so the payload is three bytes long.
TEST(WireFormat, RepeatedScalarsArePacked) {
  agent::FindI2cComponentsResponse found;
  found.add_addresses(1);
  found.add_addresses(300);
  EXPECT_EQ(encode(found), "\x0a\x03\x01\xac\x02"s);
  // A reader also takes the unpacked form.
  auto unpacked = decode<agent::FindI2cComponentsResponse>("\x08\x01\x08\xac\x02"s);
  ASSERT_EQ(unpacked.addresses_size(), 2);
  EXPECT_EQ(unpacked.addresses(1), 300u);
}

TEST(WireFormat, UnknownAndReservedNumbersAreSkipped) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string id;
  };
  // A value in field 1 does not fill id and is skipped. Only field 2 sets id, even when both
  // fields appear.
  const Case cases[] = {
      {"GetConfigRequest id in field 1", "\x0a\x01x"s, ""},
      {"GetConfigRequest both fields", "\x0a\x01x\x12\x01y"s, "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<agent::GetConfigRequest>(c.bytes).id(), c.id) << c.name;
  }
  // Each reserved number gets a length-delimited field holding one byte, placed before the real
  // id, and the parser must step over it.
  for (int reserved : {5, 13, 14, 21, 22}) {
    std::string bytes;
    // Varint-encodes the tag (number << 3 | 2) seven bits at a time, with the high bit set while
    // more bits follow. For example, 21 gives 170, written as 0xaa 0x01, and 5 gives 42, a single
    // byte.
    for (unsigned tag = (reserved << 3) | 2; tag != 0; tag >>= 7) {
      bytes.push_back(static_cast<char>((tag & 0x7f) | (tag > 0x7f ? 0x80 : 0)));
    }
    bytes += "\x01z\x0a\x01" "c"s;
    auto config = decode<agent::Config>(bytes);
    EXPECT_EQ(config.id(), "c") << reserved;
    // The parser keeps unknown fields. Once they are discarded, only the id may be written.
    config.DiscardUnknownFields();
    EXPECT_EQ(encode(config), "\x0a\x01" "c"s) << reserved;
  }
  // Fields 2 and 3 are not in this message and are skipped. The field 1 at the end still sets the
  // flag.
  auto reconfigured = decode<tarvex::reconfig::v1::ReconfigureDeviceResponse>("\x10\x01\x1a\x01q\x08\x01"s);
  EXPECT_TRUE(reconfigured.device_was_reconfigured());
}

// Open enums keep numbers they do not name and write them back unchanged, so a value from a newer
// peer survives a round trip.
TEST(WireFormat, UnknownEnumNumbersAreKept) {
  auto fan = decode<agent::Fan>("\x08\x02"s);
  EXPECT_EQ(static_cast<int>(fan.scheme()), 2);
  EXPECT_EQ(encode(fan), "\x08\x02"s);
  auto reset = decode<agent::RedfishResetRequest>("\x08\x63"s);
  EXPECT_EQ(static_cast<int>(reset.reset_type()), 99);
  EXPECT_EQ(encode(reset), "\x08\x63"s);
}

TEST(WireFormat, LastOneofMemberOnTheWireWins) {
  // Both members of one oneof are on the wire here; the later one replaces the earlier one.
  auto envelope = decode<agent::TunnelAgentToServer>("\x22\x00\x2a\x00"s);
  EXPECT_EQ(envelope.message_type_case(), agent::TunnelAgentToServer::kNoopResponse);

  store::Device device;
  device.set_owner_account_id("u");
  // Setting a second member of the same oneof clears the first, so only the team id is written.
  device.set_owner_team_id("t");
  EXPECT_FALSE(device.has_owner_account_id());
  EXPECT_EQ(encode(device), "\xba\x01\x01t"s);
}

// Map entries travel as repeated messages. When a key appears twice, the value from the last entry
// wins.
TEST(WireFormat, RepeatedMapKeyKeepsLastValue) {
  const std::string entry_a = "\x42\x06\x0a\x01k\x12\x01" "a"s;
  const std::string entry_b = "\x42\x06\x0a\x01k\x12\x01" "b"s;
  auto action = decode<agent::AgentAction>(entry_a + entry_b);
  ASSERT_EQ(action.metadata_size(), 1);
  EXPECT_EQ(action.metadata().at("k"), "b");
}

TEST(WireFormat, StoreMetricHelpIsOptional) {
  store::MetricFamily family;
  EXPECT_EQ(encode(family), "");
  family.set_help("");
  // help has presence, so even an empty value is written; field_type then follows as a varint.
  EXPECT_EQ(encode(family), "\x12\x00"s);
  family.set_field_type(store::MT_Histogram);
  EXPECT_EQ(encode(family), "\x12\x00\x18\x04"s);
}

// Parses the descriptor set built into the binary and checks that it names the service schemas and
// the imported standard types.
TEST(DescriptorSet, HoldsEverySchemaFileWithImports) {
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(std::string(tarvex::proto::embedded_descriptor_set())));
  std::set<std::string> names;
  for (const auto& f : set.file()) names.insert(f.name());
  for (const char* required :
       {"tarvex/agent/v2/agent_service.proto", "tarvex/agent/v2/tunnel.proto",
        "tarvex/store/v1/store_service.proto", "tarvex/reconfig/v1/reconfig_service.proto",
        "tarvex/lambda/v1/lambda_service.proto", "google/rpc/status.proto",
        "google/protobuf/any.proto", "google/protobuf/field_mask.proto",
        "google/protobuf/timestamp.proto", "google/protobuf/duration.proto",
        "grpc/reflection/v1/reflection.proto"}) {
    EXPECT_TRUE(names.contains(required)) << required;
  }
  std::size_t agent_files = 0;
  for (const auto& n : names) agent_files += n.starts_with("tarvex/agent/v2/");
  // Pins the exact number of agent schema files, so adding or removing one means changing this
  // count.
  EXPECT_EQ(agent_files, 31u);
}

TEST(DescriptorSet, AgentServiceMethodsInOrder) {
  // From the embedded set: the generated pool lacks files whose objects the linker dropped.
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(std::string(tarvex::proto::embedded_descriptor_set())));
  google::protobuf::DescriptorPool pool;
  // Files are built in set order, so each file's imports must appear before it; a missing import
  // makes BuildFile return null.
  for (const auto& file : set.file()) ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
  const auto* service = pool.FindServiceByName("tarvex.agent.v2.Agent");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "tarvex.agent.v2.Agent");
  struct Method {
    const char* name;
    bool client_streaming;
    bool server_streaming;
  };
  const Method want[] = {
      {"GetConfig", false, false},   {"GetFileInfo", false, false},
      {"Noop", false, false},        {"Startup", false, false},
      {"StoreMetrics", false, false}, {"StoreRedfishComputerSystem", false, false},
      {"StreamFileContents", false, true}, {"Tunnel", true, true},
      {"TunnelRpc", false, false},   {"UpdateAgentAction", false, false},
  };
  // Methods are indexed in declaration order, so this checks both the set of methods and their
  // order.
  ASSERT_EQ(service->method_count(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(service->method(i)->name(), want[i].name);
    EXPECT_EQ(service->method(i)->client_streaming(), want[i].client_streaming) << want[i].name;
    EXPECT_EQ(service->method(i)->server_streaming(), want[i].server_streaming) << want[i].name;
  }
}

// Each proto3 optional field sits in a synthetic oneof named by an underscore plus the field name.
// histogram instead belongs to the real oneof named metric.
TEST(DescriptorSet, OptionalFieldsSitInSyntheticOneofs) {
  const auto* config = agent::Config::descriptor();
  for (const char* field : {"fan", "chassis_fan", "indicator_led", "chassis_id"}) {
    const auto* f = config->FindFieldByName(field);
    ASSERT_NE(f, nullptr) << field;
    ASSERT_NE(f->containing_oneof(), nullptr) << field;
    EXPECT_EQ(f->containing_oneof()->name(), std::string("_") + field);
  }
  const auto* metric = agent::Metric::descriptor();
  EXPECT_EQ(metric->FindFieldByName("histogram")->containing_oneof()->name(), "metric");
}

}  // namespace
