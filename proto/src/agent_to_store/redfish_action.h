// An agent's Redfish action to the store's: the name and its allowable values in order.
#pragma once

#include "tarvex/agent/v2/redfish_action.pb.h"
#include "tarvex/store/v1/redfish_action.pb.h"

namespace tarvex::proto::agent_to_store {

tarvex::store::v1::RedfishAction convert_redfish_action(tarvex::agent::v2::Action from);

}  // namespace tarvex::proto::agent_to_store
