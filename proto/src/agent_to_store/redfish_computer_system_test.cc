// An agent's Redfish computer system to the store's: every field with its presence, and order.
#include "agent_to_store/redfish_computer_system.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "agent_to_store/every_field_for_test.h"

namespace tarvex::proto::agent_to_store {
namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using google::protobuf::util::MessageDifferencer;

// The agent and store records share their field numbers, so a lossless conversion gives what
// the agent's bytes parse into as the store record.
void expect_same_as_twin(const agent::RedfishComputerSystem& system) {
  store::RedfishComputerSystem twin;
  ASSERT_TRUE(twin.ParseFromString(system.SerializeAsString()));
  auto converted = convert_redfish_computer_system(system);
  EXPECT_TRUE(MessageDifferencer::Equals(converted, twin)) << converted.DebugString() << "\nvs\n" << twin.DebugString();
  // Equal bytes also show that presence matches field by field, since a present field holding a
  // default value is still written.
  EXPECT_EQ(converted.SerializeAsString(), system.SerializeAsString());
}

TEST(ConvertRedfishComputerSystem, EveryFieldIsCopied) {
  agent::RedfishComputerSystem system;
  int counter = 0;
  // Every field gets a value distinct from all others, so a swapped or dropped field changes the
  // output.
  testing::set_every_field(&system, counter);
  // These checks make sure the filler reached the repeated and nested parts, so the comparison
  // covers them.
  ASSERT_EQ(system.actions_size(), 2);
  ASSERT_TRUE(system.has_memory_summary());
  expect_same_as_twin(system);
  auto converted = convert_redfish_computer_system(system);
  EXPECT_EQ(converted.uuid(), system.uuid());
  EXPECT_EQ(converted.redfish_processor_summary().logical_processor_count(),
            system.processor_summary().logical_processor_count());
  EXPECT_EQ(converted.actions(1).allowable_values(1), system.actions(1).allowable_values(1));
}

TEST(ConvertRedfishComputerSystem, AbsentStaysAbsentAndEmptyStaysPresent) {
  agent::RedfishComputerSystem nothing;
  auto converted = convert_redfish_computer_system(nothing);
  // An agent record with nothing set converts to one with nothing set, down to empty bytes.
  EXPECT_EQ(converted.SerializeAsString(), "");
  EXPECT_FALSE(converted.has_manufacturer());
  EXPECT_FALSE(converted.has_redfish_memory_summary());
  EXPECT_EQ(converted.actions_size(), 0);

  agent::RedfishComputerSystem defaults;
  // These fields are set to their default values, and each must stay present in the store record.
  defaults.set_manufacturer("");
  defaults.set_oem_json("");
  // mutable_memory_summary() alone creates an empty summary, which must come through present but
  // empty.
  defaults.mutable_memory_summary();
  defaults.mutable_processor_summary()->set_count(0);
  // An empty action still counts as one element.
  defaults.add_actions();
  expect_same_as_twin(defaults);
  converted = convert_redfish_computer_system(defaults);
  EXPECT_TRUE(converted.has_manufacturer());
  // model was never set, so it must stay absent next to the present manufacturer.
  EXPECT_FALSE(converted.has_model());
  EXPECT_TRUE(converted.has_redfish_memory_summary());
  EXPECT_FALSE(converted.redfish_memory_summary().has_total_system_memory_gib());
  EXPECT_FALSE(converted.redfish_memory_summary().has_total_system_persistent_memory_gib());
  EXPECT_TRUE(converted.redfish_processor_summary().has_count());
  EXPECT_FALSE(converted.redfish_processor_summary().has_core_count());
  EXPECT_EQ(converted.actions_size(), 1);
}

TEST(ConvertRedfishComputerSystem, ActionsKeepTheirOrder) {
  agent::RedfishComputerSystem system;
  // A repeated name checks that duplicate actions are neither merged nor reordered.
  for (const char* name : {"#ComputerSystem.Reset", "#Oem.Blink", "#ComputerSystem.Reset"}) {
    auto* action = system.add_actions();
    action->set_name(name);
    action->add_allowable_values("On");
    action->add_allowable_values(name);
  }
  auto converted = convert_redfish_computer_system(system);
  ASSERT_EQ(converted.actions_size(), 3);
  EXPECT_EQ(converted.actions(1).name(), "#Oem.Blink");
  // The third action's second value is its own name, so a shift between actions would show here.
  EXPECT_EQ(converted.actions(2).allowable_values(1), "#ComputerSystem.Reset");
  expect_same_as_twin(system);
}

}  // namespace
}  // namespace tarvex::proto::agent_to_store
