// An agent's Redfish computer system to the store's, with its memory and processor summaries:
// every field copied, optional ones with their presence.
#pragma once

#include "tarvex/agent/v2/redfish_computer_system.pb.h"
#include "tarvex/store/v1/redfish_computer_system.pb.h"

namespace tarvex::proto::agent_to_store {

tarvex::store::v1::RedfishComputerSystem convert_redfish_computer_system(tarvex::agent::v2::RedfishComputerSystem from);
tarvex::store::v1::RedfishMemorySummary convert_redfish_memory_summary(tarvex::agent::v2::MemorySummary from);
tarvex::store::v1::RedfishProcessorSummary convert_redfish_processor_summary(tarvex::agent::v2::ProcessorSummary from);

}  // namespace tarvex::proto::agent_to_store
