// Store fan settings to the agent's: the scheme number, thresholds and PromQL source as they are.
#pragma once

#include "tarvex/agent/v2/fan.pb.h"
#include "tarvex/store/v1/device_config.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::Fan convert_fan(tarvex::store::v1::DeviceConfig::Fan from);

}  // namespace tarvex::proto::store_to_agent
