// Store fan settings to the agent's.
#include "store_to_agent/config_fan.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::Fan convert_fan(tarvex::store::v1::DeviceConfig::Fan from) {
  tarvex::agent::v2::Fan to;
  // Both enums give each scheme the same number; a number neither names passes through.
  to.set_scheme(static_cast<tarvex::agent::v2::FanScheme>(from.scheme()));
  to.mutable_thresholds()->Reserve(from.thresholds_size());
  for (const auto& threshold : from.thresholds()) {
    auto* added = to.add_thresholds();
    added->set_temp_c(threshold.temp_c());
    added->set_speed_pct(threshold.speed_pct());
  }
  to.set_source_promql(std::move(*from.mutable_source_promql()));
  return to;
}

}  // namespace tarvex::proto::store_to_agent
