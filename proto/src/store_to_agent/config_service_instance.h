// Store service instance to the agent's: service, plan and metadata; the store's id and dashboard
// address stay behind.
#pragma once

#include "tarvex/agent/v2/service_instance.pb.h"
#include "tarvex/store/v1/device_config.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::ServiceInstance convert_service_instance(tarvex::store::v1::DeviceConfig::ServiceInstance from);

}  // namespace tarvex::proto::store_to_agent
