// Store metric subscription to the agent's: id, metric family pattern and capture interval.
#pragma once

#include "tarvex/agent/v2/subscription.pb.h"
#include "tarvex/store/v1/device_config.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::Subscription convert_subscription(tarvex::store::v1::DeviceConfig::Subscription from);

}  // namespace tarvex::proto::store_to_agent
