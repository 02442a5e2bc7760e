// An agent's Redfish computer system to the store's.
#include "agent_to_store/redfish_computer_system.h"

#include "agent_to_store/presence.h"

#include "agent_to_store/redfish_action.h"

namespace tarvex::proto::agent_to_store {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;


// Each of the two sizes is copied only when the agent set it, so a summary with neither stays
// empty but present.
store::RedfishMemorySummary convert_redfish_memory_summary(agent::MemorySummary from) {
  store::RedfishMemorySummary to;
  TARVEX_COPY_OPTIONAL(total_system_memory_gib);
  TARVEX_COPY_OPTIONAL(total_system_persistent_memory_gib);
  return to;
}

// Copies the core, processor and logical processor counts, each only when set.
store::RedfishProcessorSummary convert_redfish_processor_summary(agent::ProcessorSummary from) {
  store::RedfishProcessorSummary to;
  TARVEX_COPY_OPTIONAL(core_count);
  TARVEX_COPY_OPTIONAL(count);
  TARVEX_COPY_OPTIONAL(logical_processor_count);
  return to;
}

store::RedfishComputerSystem convert_redfish_computer_system(agent::RedfishComputerSystem from) {
  store::RedfishComputerSystem to;
  // Each optional string is moved only when set, so an empty value set on purpose keeps its
  // presence.
  TARVEX_MOVE_OPTIONAL(bios_version);
  TARVEX_MOVE_OPTIONAL(host_name);
  TARVEX_MOVE_OPTIONAL(last_reset_time);
  TARVEX_MOVE_OPTIONAL(manufacturer);
  TARVEX_MOVE_OPTIONAL(model);
  TARVEX_MOVE_OPTIONAL(part_number);
  TARVEX_MOVE_OPTIONAL(serial_number);
  TARVEX_MOVE_OPTIONAL(sku);
  TARVEX_MOVE_OPTIONAL(sub_model);
  TARVEX_MOVE_OPTIONAL(uuid);
  TARVEX_MOVE_OPTIONAL(oem_json);
  // The agent's memory_summary lands in the store's redfish_memory_summary; it is created only
  // when present, so an absent summary stays absent while an empty one stays present.
  if (from.has_memory_summary()) {
    *to.mutable_redfish_memory_summary() = convert_redfish_memory_summary(std::move(*from.mutable_memory_summary()));
  }
  if (from.has_processor_summary()) {
    *to.mutable_redfish_processor_summary() =
        convert_redfish_processor_summary(std::move(*from.mutable_processor_summary()));
  }
  // Actions move over in order, duplicates included, each through convert_redfish_action.
  to.mutable_actions()->Reserve(from.actions_size());
  for (auto& action : *from.mutable_actions()) *to.add_actions() = convert_redfish_action(std::move(action));
  return to;
}


}  // namespace tarvex::proto::agent_to_store
