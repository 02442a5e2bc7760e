// Store ids of the service offerings that this server knows by name.
#pragma once

#include <string_view>

namespace tarvex::common::consts::service_offerings {

// The Systems Management service: its plan decides how many devices a user may register.
inline constexpr std::string_view kSystemsManagementServiceId = "c0fmuk2btmiltagla5d0";

}  // namespace tarvex::common::consts::service_offerings
