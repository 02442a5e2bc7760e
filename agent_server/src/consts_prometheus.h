// Constants of the labels that place stored metrics in the service's hierarchy.
#pragma once

#include <string_view>

namespace tarvex::agent_server::consts::prometheus {

// Followed directly by a chassis id: one such label per chassis above the device.
inline constexpr std::string_view kLabelNamePrefixChassisId = "tarvex_chassisId_";
inline constexpr std::string_view kJobName = "tarvex-agent";

}  // namespace tarvex::agent_server::consts::prometheus
