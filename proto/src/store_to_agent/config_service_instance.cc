// Store service instance to the agent's.
#include "store_to_agent/config_service_instance.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::ServiceInstance convert_service_instance(tarvex::store::v1::DeviceConfig::ServiceInstance from) {
  tarvex::agent::v2::ServiceInstance to;
  to.set_service_id(std::move(*from.mutable_service_id()));
  to.set_plan_id(std::move(*from.mutable_plan_id()));
  // Both sides are map<string, string>: swapping hands the entries over without copying them.
  to.mutable_metadata()->swap(*from.mutable_metadata());
  return to;
}

}  // namespace tarvex::proto::store_to_agent
