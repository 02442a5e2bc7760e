// Store metric subscription to the agent's.
#include "store_to_agent/config_subscription.h"

namespace tarvex::proto::store_to_agent {

// The id and the pattern string are moved out of the by-value record. The interval is a scalar and
// is copied as it is.
tarvex::agent::v2::Subscription convert_subscription(tarvex::store::v1::DeviceConfig::Subscription from) {
  tarvex::agent::v2::Subscription to;
  to.set_id(std::move(*from.mutable_id()));
  to.set_metric_family_regex(std::move(*from.mutable_metric_family_regex()));
  to.set_capture_interval_ms(from.capture_interval_ms());
  return to;
}

}  // namespace tarvex::proto::store_to_agent
