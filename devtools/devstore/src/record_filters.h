// Which stored records a store filter selects: an absent optional field is no condition, a present
// one (even the empty string) is; an empty repeated field is no condition.
#pragma once

#include <string>

#include "tarvex/store/v1/device.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/service_instance.pb.h"
#include "tarvex/store/v1/service_instance_ops.pb.h"

namespace tarvex::devstore {

bool device_matches(const store::v1::DeviceFilter& filter, const store::v1::Device& device);

bool service_instance_matches(const store::v1::ServiceInstanceFilter& filter,
                              const store::v1::ServiceInstance& instance);

// MAC addresses compare without regard to case: agents and operators write them both ways.
std::string normalized_mac(std::string mac);

}  // namespace tarvex::devstore
