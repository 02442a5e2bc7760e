// An agent's Redfish action to the store's.
#include "agent_to_store/redfish_action.h"

namespace tarvex::proto::agent_to_store {

tarvex::store::v1::RedfishAction convert_redfish_action(tarvex::agent::v2::Action from) {
  tarvex::store::v1::RedfishAction to;
  to.set_name(std::move(*from.mutable_name()));
  to.mutable_allowable_values()->Swap(from.mutable_allowable_values());
  return to;
}

}  // namespace tarvex::proto::agent_to_store
