// Tunnel JSON: the text written for each kind of value, what a reader accepts and refuses, and
// round trips of random messages of every type the tunnel carries.
#include "json/tunnel_json.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "google/rpc/status.pb.h"
#include "tarvex/agent/v2/tunnel.pb.h"

namespace tarvex::proto::json {
namespace {

namespace agent = tarvex::agent::v2;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

// A message of the generated schema (package tarvex.agent.v2 unless the name is a full one),
// filled from text format.
std::unique_ptr<Message> make(std::string_view type, std::string_view textproto = "") {
  // Referencing the envelopes links every message they can carry.
  (void)agent::TunnelAgentToServer::descriptor();
  (void)agent::TunnelServerToAgent::descriptor();
  // Looks the name up as given first, so full names such as google.rpc.Status resolve, and only
  // then with the package prefixed: "MetricGauge" misses, then "tarvex.agent.v2.MetricGauge" is
  // found.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::string name(type);
  const Descriptor* d = pool->FindMessageTypeByName(name);
  // The assignment inside the call leaves name holding the prefixed form, so a failure below
  // reports the last name tried.
  if (d == nullptr) d = pool->FindMessageTypeByName(name = "tarvex.agent.v2." + name);
  if (d == nullptr) {
    // ADD_FAILURE records a non-fatal failure and lets the test go on, and make hands back null.
    ADD_FAILURE() << "no message type " << name;
    return nullptr;
  }
  // New() on the generated prototype gives a fresh, empty message of that exact type, owned by the
  // returned pointer.
  std::unique_ptr<Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  // An empty text parses to an empty message, so make(type) with one argument gives the blank
  // target that read tests fill.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(textproto), m.get()))
      << textproto;
  return m;
}

// MessageDifferencer tries to unpack Any details and logs when their type is unknown, which
// ours always are; the comparison itself falls back to the raw fields.
bool equal(const Message& a, const Message& b) {
  // The silencer mutes protobuf logging only while it is in scope, which here is just the
  // comparison on the next line.
  google::protobuf::LogSilencer quiet;
  return MessageDifferencer::Equals(a, b);
}

// Turns a failed write into a string, so a comparison with the expected JSON still shows the error
// text in its failure output.
std::string write_or_error(const Message& m) {
  std::string error;
  std::optional<std::string> text = write(m, &error);
  return text ? *text : "error: " + error;
}

// Texts as a peer writes them and the messages they stand for; each row is checked both ways.
struct Canonical {
  // A message name as make resolves it: short for the tunnel package, full for anything else.
  const char* type;
  // The message in protobuf text format; empty means the default message.
  const char* textproto;
  // The exact JSON, byte for byte, that write must produce and read must accept.
  const char* json;
};

// Both tests below walk every row, so each row must be exactly what write produces and must read
// back to a message equal to its textproto.
const Canonical kCanonical[] = {
    // The two exchanges every tunnel starts with.
    {"TunnelServerToAgent", "id: 7 noop_request {}", R"({"id":"7","noopRequest":{}})"},
    {"TunnelAgentToServer", "id: 12 response_to_id: 7 noop_response {}",
     R"({"id":"12","responseToId":"7","noopResponse":{}})"},
    // Presence: singular fields always, optional ones when set (even to the default).
    {"TunnelServerToAgent", "", R"({"id":"0"})"},
    {"TunnelServerToAgent", "response_to_id: 0", R"({"id":"0","responseToId":"0"})"},
    {"MetricFamily", "", R"({"name":"","help":"","fieldType":"COUNTER","metrics":[]})"},
    {"RedfishComputerSystem", "manufacturer: ''", R"({"manufacturer":"","actions":[]})"},
    {"GetRedfishComputerSystemResponse", "", "{}"},
    {"GetRedfishComputerSystemResponse", "redfish_computer_system {}",
     R"({"redfishComputerSystem":{"actions":[]}})"},
    {"NetworkRequest", "", "{}"},
    {"NetworkRequest", "http {}", R"({"http":{"method":"Head","url":"","headers":{},"body":""}})"},
    // Keys are lowerCamelCase; nested optional messages and repeated messages.
    {"RedfishEthernetInterface",
     "dhcp_v4 { dhcp_enabled: true use_dns_servers: false } speed_mbps: 18446744073709551615 "
     "ipv6_address_policy_table { precedence: 4294967295 } ethernet_interface_type: EIT_Virtual "
     "vlan { vlan_id: 0 }",
     R"({"dhcpV4":{"dhcpEnabled":true,"useDnsServers":false},"ethernetInterfaceType":"EIT_Virtual",)"
     R"("ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],)"
     R"("ipv6AddressPolicyTable":[{"precedence":4294967295}],"ipv6StaticAddresses":[],)"
     R"("ipv6StaticDefaultGateways":[],"nameServers":[],"speedMbps":"18446744073709551615",)"
     R"("staticNameServers":[],"vlan":{"vlanId":0}})"},
    // Integers: 32-bit as numbers, 64-bit as strings, extremes included.
    {"I2cAdapter", "nr: -2147483648 name: 'i2c-1'",
     R"({"nr":-2147483648,"name":"i2c-1","funcs":"","algo":""})"},
    {"FindI2cComponentsResponse", "addresses: [0, 80, 4294967295]",
     R"({"addresses":[0,80,4294967295]})"},
    {"Metric", "timestamp_ms: -9223372036854775808 labels { name: 'a' value: 'b' } gauge { value: 2 }",
     R"({"timestampMs":"-9223372036854775808","labels":[{"name":"a","value":"b"}],)"
     R"("gauge":{"value":2}})"},
    // Doubles: shortest exact form, and the three non-finite values as strings.
    {"MetricGauge", "value: 0.1", R"({"value":0.1})"},
    {"MetricGauge", "value: -0", R"({"value":-0})"},
    {"MetricGauge", "value: 1e300", R"({"value":1e+300})"},
    {"MetricGauge", "value: 5e-324", R"({"value":5e-324})"},
    {"MetricGauge", "value: 1.2345678901234568e20", R"({"value":123456789012345683968})"},
    {"MetricBucket", "upper_bound: inf", R"({"cumulativeCount":"0","upperBound":"Infinity"})"},
    {"MetricCounter", "value: -inf", R"({"value":"-Infinity"})"},
    // Bytes are padded standard base64: a JSON document in bytes stays opaque.
    {"RunLambdaRequest", R"(lambda_id: "l" event_json: '{"a":1}' event_data: "\373\377")",
     R"({"lambdaId":"l","eventJson":"eyJhIjoxfQ==","eventData":"+/8="})"},
    {"RunLambdaResponse", "event_data: ''", R"({"json":"","eventData":""})"},
    // Enums by name.
    {"RedfishResetRequest", "reset_type: RT_ForceOff", R"({"resetType":"RT_ForceOff"})"},
    {"NetworkRequest", "http { method: Post url: 'u' headers { key: 'k' value: 'v' } body: 'b' }",
     R"({"http":{"method":"Post","url":"u","headers":{"k":"v"},"body":"Yg=="}})"},
    {"NetworkResponse", "http { status_code: 204 }",
     R"({"http":{"statusCode":204,"headers":{},"body":""}})"},
    // Strings: JSON escapes for quote, backslash and control characters; other text as UTF-8.
    {"ConfigChangedEvent", R"(config_id: "q\"b\\n\n\t\001\037é€😀")",
     R"({"configId":"q\"b\\n\n\t\u0001\u001fé€😀"})"},
    // Status and its Any details, each Any key only when not empty.
    {"google.rpc.Status",
     R"(code: 5 message: "gone" details { type_url: "type.example/x" value: "\001\002" } )"
     R"(details { value: "\000" } details { type_url: "t" } details {})",
     R"({"code":5,"message":"gone","details":[{"typeUrl":"type.example/x","value":"AQI="},)"
     R"({"value":"AA=="},{"typeUrl":"t"},{}]})"},
    {"TunnelAgentToServer", "id: 1 error { code: 13 }",
     R"({"id":"1","error":{"code":13,"message":"","details":[]}})"},
};

// Compares the written text byte for byte, so key order, number spelling and presence rules are
// all pinned by the table above.
TEST(TunnelJson, WritesCanonicalText) {
  for (const Canonical& c : kCanonical) {
    auto m = make(c.type, c.textproto);
    EXPECT_EQ(write_or_error(*m), c.json) << c.type << " { " << c.textproto << " }";
  }
}

// Each row is read into a blank message and compared with the one built from text format; ASSERT
// stops at the first row the reader refuses, since the comparison would mean nothing.
TEST(TunnelJson, ReadsCanonicalText) {
  for (const Canonical& c : kCanonical) {
    auto want = make(c.type, c.textproto);
    auto got = make(c.type);
    std::string error;
    ASSERT_TRUE(read(c.json, got.get(), &error)) << c.json << ": " << error;
    EXPECT_TRUE(equal(*got, *want))
        << c.json << "\n got: " << got->ShortDebugString();
  }
}

// A write that meets an enum number with no name returns no text at all, and the error quotes the
// number as stored.
TEST(TunnelJson, WritingAnUnnamedEnumNumberFailsAndProducesNoText) {
  agent::RedfishResetRequest reset;
  // A proto3 enum field can hold any int32, so the cast stores 99 even though ResetType names no
  // such value.
  reset.set_reset_type(static_cast<agent::ResetType>(99));
  std::string error;
  EXPECT_EQ(write(reset, &error), std::nullopt);
  EXPECT_EQ(error, "Invalid variant 99");

  // Deep inside an envelope the whole write fails the same way.
  agent::TunnelAgentToServer envelope;
  // The bad value sits in a repeated message inside a oneof member, two levels below the envelope.
  auto* family = envelope.mutable_collect_metrics_response()->add_metric_families();
  // A negative number is refused just the same, and the error keeps its sign: "Invalid variant
  // -4".
  family->set_field_type(static_cast<agent::MetricType>(-4));
  EXPECT_EQ(write(envelope, &error), std::nullopt);
  EXPECT_EQ(error, "Invalid variant -4");
}

TEST(TunnelJson, WritingAStringThatIsNotUtf8Fails) {
  // Each string is a UTF-8 error of a different kind: a byte that never starts a character, a lead
  // byte cut off at the end, an encoded surrogate and an overlong form.
  for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf" /* overlong */}) {
    agent::SetAgentIdRequest m;
    m.set_agent_id(bad);
    std::string error;
    EXPECT_EQ(write(m, &error), std::nullopt);
    // The error names the field by its JSON name, agentId, not by the declared agent_id.
    EXPECT_EQ(error, "Field \"agentId\" holds a string that is not UTF-8");
  }
}

// Texts a reader accepts beyond the canonical ones, with the message each stands for.
TEST(TunnelJson, ReadsEveryAcceptedSpelling) {
  // Rows that read must accept but write never produces; they are only read, because writing the
  // message gives the canonical spelling from kCanonical instead.
  const Canonical cases[] = {
      // Keys: declared names too; unknown keys skipped whatever their value.
      {"TunnelAgentToServer", "response_to_id: 7", R"({"response_to_id":"7"})"},
      {"TunnelAgentToServer", "id: 3",
       R"({"extra":[1,"a",{"b":null},[true,{}],null,-2.5e3],"id":"3","x":null,"y":{"z":{}},"w":false})"},
      {"RedfishEthernetInterface", "dhcp_v4 { dhcp_enabled: true }",
       R"({"dhcp_v4":{"dhcp_enabled":true}})"},
      // Missing keys and nulls.
      {"TunnelAgentToServer", "", "{}"},
      {"TunnelAgentToServer", "", R"({"responseToId":null,"noopRequest":null})"},
      {"RedfishComputerSystem", "", R"({"manufacturer":null,"memorySummary":null})"},
      // Integers as numbers or decimal strings.
      {"TunnelAgentToServer", "id: 7", R"({"id":7})"},
      {"TunnelAgentToServer", "id: 7", R"({"id":"7"})"},
      {"TunnelAgentToServer", "id: 18446744073709551615", R"({"id":18446744073709551615})"},
      {"TunnelAgentToServer", "id: 0", R"({"id":"-0"})"},
      {"I2cAdapter", "nr: -5", R"({"nr":"-5"})"},
      {"I2cAdapter", "nr: 2147483647", R"({"nr":2147483647})"},
      {"Metric", "timestamp_ms: -9223372036854775808", R"({"timestampMs":-9223372036854775808})"},
      {"FindI2cComponentsResponse", "addresses: [1, 2]", R"({"addresses":["1",2]})"},
      // Doubles: numbers, decimal strings, the non-finite words in any case.
      {"MetricGauge", "value: 2.5", R"({"value":"2.5"})"},
      {"MetricGauge", "value: -1250", R"({"value":"-1.25e3"})"},
      {"MetricGauge", "value: 3", R"({"value":3})"},
      {"MetricGauge", "value: 0.1", R"({"value":1E-1})"},
      {"MetricGauge", "value: inf", R"({"value":"inf"})"},
      {"MetricGauge", "value: inf", R"({"value":"+INFINITY"})"},
      {"MetricGauge", "value: -inf", R"({"value":"-Inf"})"},
      {"MetricGauge", "value: -inf", R"({"value":"-infinity"})"},
      // Bytes: padding optional, URL-safe alphabet as a fallback.
      {"RunLambdaResponse", "json: 'fo'", R"({"json":"Zm8"})"},
      {"RunLambdaResponse", "json: 'fo'", R"({"json":"Zm8="})"},
      {"RunLambdaResponse", R"(json: "\373\377")", R"({"json":"-_8"})"},
      // Enums by number.
      {"RedfishResetRequest", "reset_type: RT_Suspend", R"({"resetType":11})"},
      {"MetricFamily", "field_type: HISTOGRAM", R"({"fieldType":"HISTOGRAM"})"},
      // Maps: a key given twice keeps the last value.
      {"NetworkResponse", "http { headers { key: 'a' value: '3' } headers { key: 'b' value: '2' } }",
       R"({"http":{"headers":{"a":"1","b":"2","a":"3"}}})"},
      // Any: both spellings of its key.
      {"google.rpc.Status", R"(details { type_url: "u" value: "\001" })",
       R"({"details":[{"type_url":"u","value":"AQ"}]})"},
      // Whitespace between tokens and around the value.
      {"TunnelAgentToServer", "id: 1 noop_response {}",
       " \n\t{ \"id\" : \"1\" ,\r\n \"noopResponse\" : { } } \n"},
  };
  // Same check as ReadsCanonicalText: read into a blank message, then compare with the textproto
  // message.
  for (const Canonical& c : cases) {
    auto want = make(c.type, c.textproto);
    auto got = make(c.type);
    std::string error;
    ASSERT_TRUE(read(c.json, got.get(), &error)) << c.json << ": " << error;
    EXPECT_TRUE(equal(*got, *want))
        << c.json << "\n got: " << got->ShortDebugString();
  }
}

// NaN cannot sit in kCanonical because NaN never equals itself, so equal would fail; here the read
// value is only tested with isnan, and the sign of "-NAN" is not checked.
TEST(TunnelJson, ReadsNaNSpellingsAsNaN) {
  for (const char* text : {R"({"value":"NaN"})", R"({"value":"nan"})", R"({"value":"-NAN"})"}) {
    agent::MetricGauge m;
    std::string error;
    ASSERT_TRUE(read(text, &m, &error)) << text << ": " << error;
    EXPECT_TRUE(std::isnan(m.value())) << text;
  }
  // Any NaN is written as the string "NaN".
  agent::MetricGauge nan;
  nan.set_value(std::nan(""));
  EXPECT_EQ(write_or_error(nan), R"({"value":"NaN"})");
}

// A text the reader must refuse, with the message type it is read as.
struct Refused {
  const char* type;
  std::string json;
  std::string error;  // the reader's error, exactly
};

// Each row must fail, and the error must match character for character, so these rows pin the
// wording other code may show or log.
TEST(TunnelJson, RefusesTextsThatBreakTheRules) {
  using std::string_literals::operator""s;
  // Rows run in groups; note the row of 100 nines, whose error echoes only the first 64 characters
  // of the value and then "...".
  const Refused cases[] = {
      // The same field twice, by one name or both, or two members of one oneof.
      {"TunnelAgentToServer", R"({"id":"1","id":"2"})", R"(Field "id" is given more than once)"},
      {"TunnelAgentToServer", R"({"responseToId":"1","response_to_id":"1"})",
       R"(Field "responseToId" is given more than once)"},
      {"TunnelAgentToServer", R"({"noopRequest":{},"noopResponse":{}})",
       R"(Field "noopResponse" is given more than once)"},
      {"TunnelAgentToServer", R"({"noopRequest":null,"noop_response":{}})",
       R"(Field "noopResponse" is given more than once)"},
      // Null where a value is required.
      {"TunnelAgentToServer", R"({"id":null})", R"(Field "id" cannot be null)"},
      {"CollectMetricsResponse", R"({"metricFamilies":null})",
       R"(Field "metricFamilies" cannot be null)"},
      {"CollectMetricsResponse", R"({"metricFamilies":[null]})",
       R"(Field "metricFamilies" cannot be null)"},
      {"NetworkRequest.Http", R"({"headers":null})", R"(Field "headers" cannot be null)"},
      {"NetworkRequest.Http", R"({"headers":{"a":null}})", R"(Field "headers" cannot be null)"},
      // JSON types that do not fit the field.
      {"SetAgentIdRequest", R"({"agentId":5})", R"(Field "agentId" wants a string, not a number)"},
      {"RedfishEthernetInterface", R"({"autoNeg":"true"})",
       R"(Field "autoNeg" wants true or false, not a string)"},
      {"RedfishEthernetInterface", R"({"autoNeg":1})",
       R"(Field "autoNeg" wants true or false, not a number)"},
      {"TunnelAgentToServer", R"({"id":true})", R"(Field "id" wants a number, not true)"},
      {"TunnelAgentToServer", R"({"noopRequest":[]})",
       R"(Field "noopRequest" wants an object, not an array)"},
      {"TunnelAgentToServer", R"({"noopRequest":"x"})",
       R"(Field "noopRequest" wants an object, not a string)"},
      {"Action", R"({"allowableValues":"x"})",
       R"(Field "allowableValues" wants an array, not a string)"},
      {"Action", R"({"allowableValues":[["x"]]})",
       R"(Field "allowableValues" wants a string, not an array)"},
      {"NetworkRequest.Http", R"({"headers":[]})", R"(Field "headers" wants an object, not an array)"},
      {"NetworkRequest.Http", R"({"headers":{"a":1}})",
       R"(Field "headers" wants a string, not a number)"},
      // Integers: no fraction or exponent, in range, decimal only.
      {"TunnelAgentToServer", R"({"id":7.0})", R"(Field "id" is not an integer: 7.0)"},
      {"TunnelAgentToServer", R"({"id":1e2})", R"(Field "id" is not an integer: 1e2)"},
      {"TunnelAgentToServer", R"({"id":"7.0"})", R"(Field "id" is not an integer: 7.0)"},
      {"TunnelAgentToServer", R"({"id":" 7"})", R"(Field "id" is not an integer:  7)"},
      {"TunnelAgentToServer", R"({"id":"0x10"})", R"(Field "id" is not an integer: 0x10)"},
      {"TunnelAgentToServer", R"({"id":""})", R"(Field "id" is not an integer: )"},
      {"TunnelAgentToServer", R"({"id":-1})", R"(Field "id" is out of range: -1)"},
      {"TunnelAgentToServer", R"({"id":"18446744073709551616"})",
       R"(Field "id" is out of range: 18446744073709551616)"},
      {"TunnelAgentToServer", R"({"id":")" + std::string(100, '9') + R"("})",
       R"(Field "id" is out of range: )" + std::string(64, '9') + "..."},
      {"I2cAdapter", R"({"nr":2147483648})", R"(Field "nr" is out of range: 2147483648)"},
      {"I2cAdapter", R"({"nr":-2147483649})", R"(Field "nr" is out of range: -2147483649)"},
      {"FindI2cComponentsRequest", R"({"bus":4294967296})", R"(Field "bus" is out of range: 4294967296)"},
      {"Metric", R"({"timestampMs":"9223372036854775808"})",
       R"(Field "timestampMs" is out of range: 9223372036854775808)"},
      {"Metric", R"({"timestampMs":-9223372036854775809})",
       R"(Field "timestampMs" is out of range: -9223372036854775809)"},
      // Doubles.
      {"MetricGauge", R"({"value":"1.5x"})", R"(Field "value" is not a number in range: 1.5x)"},
      {"MetricGauge", R"({"value":"Infinit"})", R"(Field "value" is not a number in range: Infinit)"},
      {"MetricGauge", R"({"value":"+1"})", R"(Field "value" is not a number in range: +1)"},
      {"MetricGauge", R"({"value":".5"})", R"(Field "value" is not a number in range: .5)"},
      {"MetricGauge", R"({"value":"1e400"})", R"(Field "value" is not a number in range: 1e400)"},
      // The parser itself refuses numbers beyond the double range, wherever they are.
      {"MetricGauge", R"({"value":1e400})", "Invalid JSON at offset 9: Number too big to be stored in double."},
      // Bytes.
      {"RunLambdaResponse", R"({"json":"Zm8=="})", R"(Field "json" is not valid base64)"},
      {"RunLambdaResponse", R"({"json":"Zh"})", R"(Field "json" is not valid base64)"},
      {"RunLambdaResponse", R"({"json":{"a":1}})", R"(Field "json" wants a string, not an object)"},
      // Enums: exact names and defined numbers only.
      {"RedfishResetRequest", R"({"resetType":99})", R"(Field "resetType" has no value 99)"},
      {"RedfishResetRequest", R"({"resetType":"RT_Nope"})",
       R"(Field "resetType" has no value named "RT_Nope")"},
      {"RedfishResetRequest", R"({"resetType":"rt_forceoff"})",
       R"(Field "resetType" has no value named "rt_forceoff")"},
      {"RedfishResetRequest", R"({"resetType":"1"})", R"(Field "resetType" has no value named "1")"},
      {"RedfishResetRequest", R"({"resetType":1.0})", R"(Field "resetType" is not an integer: 1.0)"},
      // Strings must be UTF-8, also when spelled with escapes.
      {"SetAgentIdRequest", R"({"agentId":"\udc00"})", R"(Field "agentId" is not valid UTF-8)"},
      {"SetAgentIdRequest", "{\"agentId\":\"\xff\"}", R"(Field "agentId" is not valid UTF-8)"},
      // Any: only its own keys, each once, as strings.
      {"google.rpc.Status", R"({"details":[{"@type":"x"}]})",
       R"(Unknown key "@type" in a google.protobuf.Any)"},
      {"google.rpc.Status", R"({"details":[{"typeUrl":"a","type_url":"b"}]})",
       R"(Field "typeUrl" is given more than once)"},
      {"google.rpc.Status", R"({"details":[{"value":null}]})", R"(Field "value" cannot be null)"},
      {"google.rpc.Status", R"({"details":[{"typeUrl":{}}]})", R"(Field "typeUrl" wants a string)"},
      {"google.rpc.Status", R"({"details":[{"value":"Zm8=="}]})", R"(Field "value" is not valid base64)"},
      // The whole text: one object and nothing after it.
      {"TunnelAgentToServer", "[]", "Expected a JSON object for tarvex.agent.v2.TunnelAgentToServer"},
      {"TunnelAgentToServer", "null", "Expected a JSON object for tarvex.agent.v2.TunnelAgentToServer"},
      {"TunnelAgentToServer", R"("x")", "Expected a JSON object for tarvex.agent.v2.TunnelAgentToServer"},
      {"TunnelAgentToServer", "7", "Expected a JSON object for tarvex.agent.v2.TunnelAgentToServer"},
      {"TunnelAgentToServer", "{} {}", "Unexpected content after the JSON value at offset 3"},
      {"TunnelAgentToServer", "{}x", "Unexpected content after the JSON value at offset 2"},
      {"TunnelAgentToServer", "{}\0{}"s, "Unexpected content after the JSON value at offset 2"},
      {"TunnelAgentToServer", "", "Invalid JSON at offset 0: The document is empty."},
      {"TunnelAgentToServer", R"({"id":"1",})", "Invalid JSON at offset 10: Missing a name for object member."},
      {"TunnelAgentToServer", R"({"id":01})", "Invalid JSON at offset 7: Missing a comma or '}' after an object member."},
  };
  // A fresh empty message per row, so rows cannot affect each other through leftover fields.
  for (const Refused& c : cases) {
    auto m = make(c.type);
    std::string error;
    EXPECT_FALSE(read(c.json, m.get(), &error)) << c.json;
    EXPECT_EQ(error, c.error) << c.json;
  }
}

// m starts with id 99; the read sets id, responseToId and noopResponse before it meets the second
// "id" and fails.
TEST(TunnelJson, FailedReadLeavesTheMessageCleared) {
  agent::TunnelAgentToServer m;
  m.set_id(99);
  std::string error;
  // Fields before the fault were already set when it was found.
  EXPECT_FALSE(read(R"({"id":"5","responseToId":"6","noopResponse":{},"id":"5"})", &m, &error));
  // After the failure m must equal a default message: neither the 99 it had before nor the 5, 6
  // and noopResponse set during the read remain.
  EXPECT_TRUE(equal(m, agent::TunnelAgentToServer()))
      << m.ShortDebugString();
}

TEST(TunnelJson, NestingIsLimitedAlsoUnderUnknownKeys) {
  // nested(n) is an object whose unknown key holds n nested empty arrays, so the depth is n + 1:
  // nested(99) has 100 levels and fits, nested(100) has 101.
  auto nested = [](int arrays) {
    return R"({"unknown":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  agent::TunnelAgentToServer m;
  std::string error;
  // The envelope's own object is the first of 100 levels.
  EXPECT_TRUE(read(nested(99), &m, &error)) << error;
  EXPECT_FALSE(read(nested(100), &m, &error));
  EXPECT_EQ(error, "Nesting deeper than 100 levels");
  // A text a thousand times deeper fails with the same depth error rather than some other failure.
  EXPECT_FALSE(read(nested(100000), &m, &error));
  EXPECT_EQ(error, "Nesting deeper than 100 levels");
  // Unclosed, as an attacker would send it.
  EXPECT_FALSE(read(std::string(100000, '['), &m, &error));
  // Inside an object the unclosed arrays hit the depth limit, and that is the error reported.
  EXPECT_FALSE(read(R"({"a":)" + std::string(100000, '['), &m, &error));
  EXPECT_EQ(error, "Nesting deeper than 100 levels");

  // With max_depth 2, {"noopRequest":{}} has two levels and is read, while {"errors":{"x":{}}} has
  // three and is refused, whatever the key "errors" stands for.
  Options shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(read(R"({"noopRequest":{}})", &m, &error, shallow)) << error;
  EXPECT_FALSE(read(R"({"errors":{"x":{}}})", &m, &error, shallow));
}

// A message with the shapes no tunnel message has today (a oneof numbered before plain fields,
// floats, integer map keys), so that the codec stays right for any schema it is given.
class GenericShapes : public ::testing::Test {
 protected:
  static const Descriptor* probe() {
    // The lambda runs only on the first call; every later call returns the same descriptor.
    static const Descriptor* d = [] {
      google::protobuf::FileDescriptorProto file;
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
        name: "probe.proto" package: "probe" syntax: "proto3"
        message_type {
          name: "Probe"
          field { name: "pick" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
          field { name: "ratio" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
          field { name: "by_number" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE
                  type_name: ".probe.Probe.ByNumberEntry" }
          field { name: "ratios" number: 4 label: LABEL_REPEATED type: TYPE_FLOAT }
          field { name: "flags" number: 5 label: LABEL_REPEATED type: TYPE_MESSAGE
                  type_name: ".probe.Probe.FlagsEntry" }
          nested_type {
            name: "ByNumberEntry" options { map_entry: true }
            field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
            field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
          }
          nested_type {
            name: "FlagsEntry" options { map_entry: true }
            field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
            field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 }
          }
          oneof_decl { name: "choice" }
        })",
                                                                &file));
      // Plans are cached per descriptor for the life of the process, so the pool must be too.
      static auto* pool = new google::protobuf::DescriptorPool;
      // BuildFile returns null when the file proto does not form a valid file, and EXPECT_NE
      // records that as a failure.
      const google::protobuf::FileDescriptor* f = pool->BuildFile(file);
      EXPECT_NE(f, nullptr);
      return f->message_type(0);
    }();
    return d;
  }

  // Makes a dynamic Probe from factory_, which each fixture instance owns, so every test gets
  // messages from its own factory.
  std::unique_ptr<Message> make_probe(const char* textproto) {
    std::unique_ptr<Message> m(factory_.GetPrototype(probe())->New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(textproto, m.get()));
    return m;
  }

  // One factory per fixture instance; make_probe takes its prototypes from here.
  google::protobuf::DynamicMessageFactory factory_;
};

// Each row is checked both ways: the written text against the expected JSON, then the read-back
// message against the original.
TEST_F(GenericShapes, WritesAndReadsOddShapes) {
  // First row: pick has field number 1 but is written last, as the set member of a oneof; float
  // 0.1 is written as 0.1, the shortest float text, not the longer double spelling of the same
  // value.
  const struct {
    const char* textproto;
    const char* json;
  } cases[] = {
      {"pick: 'p' ratio: 0.1", R"({"ratio":0.1,"byNumber":{},"ratios":[],"flags":{},"pick":"p"})"},
      {"ratios: [3.4028235e38, 1e-45, inf]  by_number { key: -3 value: 'x' } flags { key: true value: 5 }",
       R"({"ratio":0,"byNumber":{"-3":"x"},"ratios":[3.4028235e+38,1e-45,"Infinity"],)"
       R"("flags":{"true":"5"}})"},
  };
  // Second row: the largest float as 3.4028235e+38, the smallest subnormal float as 1e-45,
  // infinity as "Infinity", map keys -3 and true as the strings "-3" and "true", the int64 value 5
  // as "5", and the unset float ratio still written as 0.
  for (const auto& c : cases) {
    auto m = make_probe(c.textproto);
    EXPECT_EQ(write_or_error(*m), c.json);
    auto back = make_probe("");
    std::string error;
    ASSERT_TRUE(read(c.json, back.get(), &error)) << error;
    EXPECT_TRUE(equal(*back, *m)) << back->ShortDebugString();
  }
}

TEST_F(GenericShapes, IntegerMapKeysCountAsOneWhateverTheirSpelling) {
  auto m = make_probe("");
  std::string error;
  // "1" and "01" both read as the key 1, so the later "b" replaces "a" and the map ends with two
  // entries, not three.
  ASSERT_TRUE(read(R"({"byNumber":{"1":"a","01":"b","2":"c"}})", m.get(), &error)) << error;
  EXPECT_TRUE(equal(
      *m, *make_probe("by_number { key: 1 value: 'b' } by_number { key: 2 value: 'c' }")))
      << m->ShortDebugString();

  // A key that is not an integer is refused with the same wording as an integer field.
  EXPECT_FALSE(read(R"({"byNumber":{"x":"a"}})", m.get(), &error));
  EXPECT_EQ(error, R"(Field "byNumber" is not an integer: x)");
  // 2147483648 is one above the int32 maximum, so it is refused for an int32 key.
  EXPECT_FALSE(read(R"({"byNumber":{"2147483648":"a"}})", m.get(), &error));
  EXPECT_EQ(error, R"(Field "byNumber" is out of range: 2147483648)");
  // A bool map key must be spelled true or false; other words are refused.
  EXPECT_FALSE(read(R"({"flags":{"yes":"1"}})", m.get(), &error));
  EXPECT_EQ(error, R"(Field "flags" has a key that is not true or false: yes)");
  // 3.5e38 fits a double but is above the float maximum of about 3.4028235e38, so a float field
  // refuses it.
  EXPECT_FALSE(read(R"({"ratio":3.5e38})", m.get(), &error));
  EXPECT_EQ(error, R"(Field "ratio" is not a number in range: 3.5e38)");
}

// Random messages: every field set or not, random lengths and values, named enum values only
// (other numbers cannot be written) and no NaN (it never equals itself).
class RandomFiller {
 public:
  // A fixed seed gives the same message every time, so a failing seed can be rerun.
  explicit RandomFiller(uint32_t seed) : rng_(seed) {}

  // Goes through the fields in declaration order: maps get 0 to 3 entries; repeated fields 0 to 3
  // elements, none below depth 4; singular fields without presence are always set and the others
  // half the time, with message fields stopping at depth 5 so recursive types end.
  void fill(Message* m, int depth = 0) {
    const Descriptor* d = m->GetDescriptor();
    const Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_map()) {
        // Distinct keys: a repeated key would not survive as itself.
        const int n = pick(0, 3);
        for (int k = 0; k < n; ++k) {
          Message* entry = r->AddMessage(m, f);
          fill(entry, depth + 1);
          // The key is set with SetString, so this holds only for maps with string keys, as the
          // covered tunnel types have.
          entry->GetReflection()->SetString(entry, f->message_type()->map_key(),
                                            text() + std::to_string(k));
        }
      } else if (f->is_repeated()) {
        // Past depth 4 repeated fields stay empty, which also bounds recursion through repeated
        // messages.
        const int n = depth > 4 ? 0 : pick(0, 3);
        for (int k = 0; k < n; ++k) add(m, r, f, depth);
      } else if ((!f->has_presence() || coin()) && (f->message_type() == nullptr || depth < 5)) {
        set(m, r, f, depth);
      }
    }
  }

 private:
  // Both bounds are included: pick(0, 3) gives one of four values.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }

  // Four equally likely cases: the type's minimum, its maximum, a small value from -3 to 3, or a
  // raw 32-bit draw cast to T; for 64-bit types the raw draw never goes above 32 bits.
  template <typename T>
  T integer() {
    // Extremes and small values are where codecs break.
    switch (pick(0, 3)) {
      case 0: return std::numeric_limits<T>::min();
      case 1: return std::numeric_limits<T>::max();
      case 2: return static_cast<T>(pick(-3, 3));
    }
    // For int32_t a draw above 2147483647 comes out negative after the cast, which widens the
    // range of values tried.
    return static_cast<T>(rng_());
  }

  double floating() {
    // Cases 0 to 3 are the special values; cases 4 and 5 both fall through to random bit patterns,
    // so a third of the draws are arbitrary doubles.
    switch (pick(0, 5)) {
      case 0: return std::numeric_limits<double>::infinity() * (coin() ? 1 : -1);
      case 1: return coin() ? 0.0 : -0.0;
      case 2: return std::numeric_limits<double>::denorm_min();
      // Eighths such as -12.5 or 0.375 are exact in binary, so they test plain short numbers.
      case 3: return pick(-100, 100) / 8.0;
    }
    for (;;) {
      // Two 32-bit draws make one 64-bit pattern, high word first, which covers subnormals and
      // extremes as well as ordinary values.
      uint64_t bits = (uint64_t{rng_()} << 32) | rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // A NaN pattern is drawn again, since a NaN field would make the round-trip comparison fail.
      if (!std::isnan(d)) return d;
    }
  }

  // Converting a double beyond the float range is undefined; such values become infinities.
  float single() {
    const double d = floating();
    // For example 1e300 becomes positive infinity; values inside the range are cast, and a value
    // too small for a float, such as the double subnormal minimum, rounds to zero.
    if (std::abs(d) > std::numeric_limits<float>::max()) {
      return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(d);
  }

  // Every piece is whole UTF-8, so any join of 0 to 6 pieces stays valid UTF-8 while still holding
  // quotes, backslashes, control characters and multi-byte characters.
  std::string text() {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\x7f",
                                   "é", "€", "😀", "RT_On", "0"};
    std::string s;
    for (int n = pick(0, 6); n > 0; --n) s += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
    return s;
  }

  // Up to 7 arbitrary bytes; bytes fields travel as base64, so they need not be UTF-8.
  std::string bytes() {
    std::string s(static_cast<size_t>(pick(0, 7)), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // Picks by index among the declared values, so only named numbers come out; this relies on the
  // enum declaring at least one value.
  int enum_value(const FieldDescriptor* f) {
    const auto* e = f->enum_type();
    return e->value(pick(0, e->value_count() - 1))->number();
  }

  // Sets one singular field by its C++ type; a message field is filled in place one level deeper.
  void set(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, integer<int32_t>()); break;
      case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, integer<int64_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, integer<uint32_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, integer<uint64_t>()); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, f, floating()); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, f, single()); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, coin()); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(m, f, enum_value(f)); break;
      case FieldDescriptor::CPPTYPE_STRING:
        // Strings and bytes share CPPTYPE_STRING, so the declared type chooses UTF-8 text or
        // arbitrary bytes.
        r->SetString(m, f, f->type() == FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: fill(r->MutableMessage(m, f), depth + 1); break;
    }
  }

  // The repeated counterpart of set: same choice of value per type, appended as one element.
  void add(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(m, f, integer<int32_t>()); break;
      case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(m, f, integer<int64_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, integer<uint32_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(m, f, integer<uint64_t>()); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(m, f, floating()); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(m, f, single()); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(m, f, coin()); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, f, enum_value(f)); break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, f->type() == FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: fill(r->AddMessage(m, f), depth + 1); break;
    }
  }

  // The only state: every random choice comes from this one generator, in call order.
  std::mt19937 rng_;
};

// 29 types times 40 seeds gives 1160 messages, each written, read back and compared.
TEST(TunnelJson, RandomMessagesOfEveryCoveredTypeRoundTrip) {
  const char* types[] = {
      "TunnelAgentToServer", "TunnelServerToAgent", "SetAgentIdRequest", "google.rpc.Status",
      "NoopRequest", "NoopResponse", "ConfigChangedEvent", "CollectMetricsRequest",
      "CollectMetricsResponse", "MetricFamily", "Metric", "MetricHistogram", "MetricSummary",
      "GetRedfishComputerSystemRequest", "GetRedfishComputerSystemResponse",
      "GetRedfishEthernetInterfacesRequest", "GetRedfishEthernetInterfacesResponse",
      "RedfishResetRequest", "RedfishResetResponse", "RedfishComputerSystem",
      "RedfishEthernetInterface", "RunLambdaRequest", "RunLambdaResponse",
      "FindI2cBussesRequest", "FindI2cBussesResponse", "FindI2cComponentsRequest",
      "FindI2cComponentsResponse", "NetworkRequest", "NetworkResponse",
  };
  for (const char* type : types) {
    // A new filler per seed, so the seed in a failure message is enough to rebuild the message.
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      auto m = make(type);
      RandomFiller(seed).fill(m.get());
      std::string error;
      std::optional<std::string> text = write(*m, &error);
      ASSERT_TRUE(text) << type << " seed " << seed << ": " << error;
      auto back = make(type);
      // Writing must succeed first, because the filler uses only named enum values and UTF-8
      // strings; a refused read then prints the text it failed on.
      ASSERT_TRUE(read(*text, back.get(), &error)) << *text << ": " << error;
      EXPECT_TRUE(equal(*back, *m))
          << type << " seed " << seed << "\n" << *text << "\n got: " << back->ShortDebugString();
    }
  }
}

}  // namespace
}  // namespace tarvex::proto::json
