// Store device configuration to the agent's Config, with every nested conversion.
#include "store_to_agent/config.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvex::proto::store_to_agent {
namespace {

namespace store = tarvex::store::v1;
namespace agent = tarvex::agent::v2;
using google::protobuf::util::MessageDifferencer;

// Builds a fan with two thresholds in rising temperature order. The scheme is cast from an int so
// a test can pass numbers that no enum value names.
store::DeviceConfig::Fan fan(int scheme, std::string promql) {
  store::DeviceConfig::Fan f;
  f.set_scheme(static_cast<store::DeviceConfig::FanScheme>(scheme));
  auto* low = f.add_thresholds();
  low->set_temp_c(40.5f);
  low->set_speed_pct(20);
  auto* high = f.add_thresholds();
  high->set_temp_c(75.0f);
  high->set_speed_pct(100);
  f.set_source_promql(std::move(promql));
  return f;
}

// Appends one module reference to a repeated Lua module list. The config, each lambda and each
// trigger type below all fill their lists through it.
void add_lua(google::protobuf::RepeatedPtrField<store::DeviceConfig::LuaModule>* to, std::string module,
             std::string file) {
  auto* m = to->Add();
  m->set_module(std::move(module));
  m->set_script_file_id(std::move(file));
}

// A record with every field the agent receives set (lists with more than one element, to show
// their order) and every field it must not receive set too.
store::DeviceConfig full_record() {
  store::DeviceConfig c;
  c.set_id("cfg-1");
  c.set_agent_id("agent-1");
  c.set_chassis_id("ch-1");
  c.set_chassis_type_id("cht-1");
  // Subscriptions are added with ids in falling order (s2 before s1), so a conversion that sorted
  // them would fail the in-order comparison below.
  for (auto [id, regex, ms] : {std::tuple{"s2", "node_.*", 1000u}, std::tuple{"s1", "go_.*", 250u}}) {
    auto* s = c.add_subscriptions();
    s->set_id(id);
    s->set_metric_family_regex(regex);
    s->set_capture_interval_ms(ms);
  }
  c.set_hat_id("hat-1");
  c.set_hat_type_id("hatt-1");
  *c.mutable_fan() = fan(3, "max(cpu_temp)");
  // File ids, tags, lambdas and the Lua module lists are also inserted out of alphabetical order,
  // for the same reason.
  c.add_file_ids("f-b");
  c.add_file_ids("f-a");
  auto* si = c.add_service_instances();
  si->set_service_id("svc-1");
  si->set_plan_id("plan-1");
  (*si->mutable_metadata())["region"] = "eu";
  (*si->mutable_metadata())["tier"] = "gold";
  (*si->mutable_metadata())[""] = "empty key";
  // The id and the dashboard address exist only in the store record; the expected record clears
  // them before comparing.
  si->set_id("si-1");
  si->set_dashboard_url("https://dash.example/si-1");
  *c.mutable_chassis_fan() = fan(2, "chassis");  // 2: named by neither enum
  c.set_indicator_led(store::RILED_Lit);
  // Two lambdas with two modules each, so both the outer list order and the inner list order are
  // checked.
  for (auto [id, trigger] : {std::pair{"l-z", "t-1"}, std::pair{"l-a", "t-2"}}) {
    auto* l = c.add_lambdas();
    l->set_id(id);
    l->set_script_file_id(std::string(id) + "-file");
    l->set_script_content_type("text/x-lua");
    l->set_trigger_type_id(trigger);
    add_lua(l->mutable_lua_modules(), "json", "lua-json");
    add_lua(l->mutable_lua_modules(), "http", "lua-http");
  }
  c.add_tags("b-tag");
  c.add_tags("a-tag");
  auto* tt = c.add_lambda_trigger_types();
  tt->set_id("t-1");
  tt->set_script_file_id("t-1-file");
  tt->set_script_content_type("text/x-lua");
  add_lua(tt->mutable_lua_modules(), "zlib", "lua-zlib");
  add_lua(tt->mutable_lua_modules(), "base64", "lua-b64");
  c.set_device_type_id("dt-1");
  // Only the first file info gets a size, name and creation time; the second carries just an id,
  // which covers a partly filled entry.
  auto* fi = c.add_file_infos();
  fi->set_id("f-b");
  fi->set_size(12);
  fi->set_filename("b.txt");
  fi->mutable_created_at()->set_seconds(1700000000);
  c.add_file_infos()->set_id("f-a");
  add_lua(c.mutable_lua_modules(), "second", "lua-2");
  add_lua(c.mutable_lua_modules(), "first", "lua-1");

  // Never sent to the agent.
  c.add_bundles()->set_name("bundle");
  c.add_systemd_services()->set_name("agent.service");
  c.add_apt_key_file_ids("key-1");
  c.add_apt_sources()->set_repository_url("https://apt.example");
  c.add_endpoints()->set_id("ep-1");
  return c;
}

TEST(ConvertConfig, CarriesEveryAgentFieldAndDropsTheStoresOwn) {
  auto converted = convert_config(full_record());

  // The two messages share field numbers, so the agent encoding read back as a store record must
  // equal the input without the dropped fields (and with the store-only parts of nested records
  // removed): nothing lost, nothing reordered, nothing extra on the wire.
  store::DeviceConfig read_back;
  // This works only because the two schemas share field numbers. An agent field whose number the
  // store lacks would be kept as an unknown field, and the next line checks that there are none.
  ASSERT_TRUE(read_back.ParseFromString(converted.SerializeAsString()));
  EXPECT_EQ(read_back.GetReflection()->GetUnknownFields(read_back).field_count(), 0);
  auto expected = full_record();
  expected.clear_bundles();
  expected.clear_systemd_services();
  expected.clear_apt_key_file_ids();
  expected.clear_apt_sources();
  expected.clear_endpoints();
  // Store-only fields nested inside kept records are removed on the expected side, because the
  // differencer compares whole messages.
  expected.mutable_service_instances(0)->clear_id();
  expected.mutable_service_instances(0)->clear_dashboard_url();
  expected.mutable_file_infos(0)->clear_created_at();
  std::string diff;
  // A default differencer treats repeated fields as ordered lists, so any reordering during
  // conversion counts as a difference.
  MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(expected, read_back)) << diff;

  // Spot checks in the agent's own terms.
  ASSERT_EQ(converted.lambdas_size(), 2);
  EXPECT_EQ(converted.lambdas(0).id(), "l-z");
  EXPECT_EQ(converted.lambdas(1).lua_modules(1).module(), "http");
  EXPECT_EQ(converted.lua_modules(0).module(), "second");
  // The unnamed number 2 must pass through unchanged, while scheme 3 from full_record is expected
  // to become FAN_THRESHOLDS.
  EXPECT_EQ(converted.chassis_fan().scheme(), 2);
  EXPECT_EQ(converted.fan().scheme(), agent::FAN_THRESHOLDS);
  EXPECT_EQ(converted.service_instances(0).metadata().size(), 3u);
}

// Only id and agent_id are set. The optional message and enum fields must stay absent rather than
// show up as defaults.
TEST(ConvertConfig, EmptyRecordGivesOnlyIdAndAgentId) {
  store::DeviceConfig stored;
  stored.set_id("c");
  stored.set_agent_id("a");
  auto converted = convert_config(stored);
  EXPECT_FALSE(converted.has_fan());
  EXPECT_FALSE(converted.has_chassis_fan());
  EXPECT_FALSE(converted.has_indicator_led());
  EXPECT_FALSE(converted.has_chassis_id());
  // By the wire format these bytes are field 1 and field 2, each length-delimited with a length of
  // one. Nothing else may reach the wire.
  EXPECT_EQ(converted.SerializeAsString(), std::string("\x0a\x01" "c" "\x12\x01" "a"));
}

TEST(ConvertConfig, IndicatorLedKeepsPresenceAndMapsUnknownNumbersToOff) {
  struct Case {
    std::optional<int> stored;
    std::optional<agent::IndicatorLED> want;
  };
  // Store 0 and 1 become Blinking and Lit. Every other number, including 2, 7 and -1, is expected
  // to become Off, and an unset store field stays unset.
  const Case cases[] = {
      {std::nullopt, std::nullopt},     {0, agent::ILED_Blinking}, {1, agent::ILED_Lit},
      {2, agent::ILED_Off},             {7, agent::ILED_Off},      {-1, agent::ILED_Off},
  };
  for (const auto& c : cases) {
    store::DeviceConfig stored;
    // The cast lets the test put numbers outside the store enum into the record, as a peer's bytes
    // could.
    if (c.stored) stored.set_indicator_led(static_cast<store::RedfishIndicatorLED>(*c.stored));
    auto converted = convert_config(stored);
    // Labels any failure with the case, because the loop would otherwise hide which input failed.
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
    ASSERT_EQ(converted.has_indicator_led(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(converted.indicator_led(), *c.want);
    }
  }
  // Blinking is the zero value: explicit presence still puts it on the wire.
  store::DeviceConfig blinking;
  blinking.set_indicator_led(store::RILED_Blinking);
  // Field 16 needs a two-byte tag; the value 0 follows it.
  EXPECT_EQ(convert_config(blinking).SerializeAsString(), std::string("\x80\x01\x00", 3));
}

TEST(ConvertConfig, MovesStringsInsteadOfCopyingThem) {
  // Long enough to live on the heap: a moved string keeps its buffer.
  const std::string long_text(256, 'x');
  auto stored = full_record();
  stored.set_file_ids(0, long_text);
  (*stored.mutable_service_instances(0)->mutable_metadata())["region"] = long_text;
  stored.mutable_lambdas(0)->mutable_lua_modules(0)->set_script_file_id(long_text);
  // The data pointers are taken before the move, while the record still owns the buffers.
  const char* file_id = stored.file_ids(0).data();
  const char* metadata_value = stored.service_instances(0).metadata().at("region").data();
  const char* module_file = stored.lambdas(0).lua_modules(0).script_file_id().data();

  // Passing an rvalue avoids a copy at the call. Equal pointers afterwards show that each nesting
  // level moved its strings rather than copying them.
  auto converted = convert_config(std::move(stored));
  EXPECT_EQ(converted.file_ids(0).data(), file_id);
  EXPECT_EQ(converted.service_instances(0).metadata().at("region").data(), metadata_value);
  EXPECT_EQ(converted.lambdas(0).lua_modules(0).script_file_id().data(), module_file);
}

}  // namespace
}  // namespace tarvex::proto::store_to_agent
