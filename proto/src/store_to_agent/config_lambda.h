// Store lambda to the agent's: ids, script and its Lua modules in order.
#pragma once

#include "tarvex/agent/v2/lambda.pb.h"
#include "tarvex/store/v1/device_config.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::Lambda convert_lambda(tarvex::store::v1::DeviceConfig::Lambda from);

}  // namespace tarvex::proto::store_to_agent
