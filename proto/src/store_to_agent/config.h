// A store device configuration to the agent's Config. Bundles, systemd services, APT keys and
// sources, and endpoints are the store's business and never reach the agent.
#pragma once

#include "tarvex/agent/v2/config.pb.h"
#include "tarvex/store/v1/device_config.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::Config convert_config(tarvex::store::v1::DeviceConfig from);

}  // namespace tarvex::proto::store_to_agent
