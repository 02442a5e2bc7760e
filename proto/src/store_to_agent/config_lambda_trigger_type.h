// Store lambda trigger type to the agent's: id, script and its Lua modules in order.
#pragma once

#include "tarvex/agent/v2/lambda_trigger_type.pb.h"
#include "tarvex/store/v1/device_config.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::LambdaTriggerType convert_lambda_trigger_type(
    tarvex::store::v1::DeviceConfig::LambdaTriggerType from);

}  // namespace tarvex::proto::store_to_agent
