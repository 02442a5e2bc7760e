// Agent metric families to the store's.
#include "agent_to_store/metric_family.h"

#include "agent_to_store/metric.h"

namespace tarvex::proto::agent_to_store {

tarvex::store::v1::MetricFamily convert_metric_family(tarvex::agent::v2::MetricFamily from) {
  tarvex::store::v1::MetricFamily to;
  to.set_name(std::move(*from.mutable_name()));
  // The store tells "no help" from an empty text; the agent cannot, so empty means none.
  if (!from.help().empty()) to.set_help(std::move(*from.mutable_help()));
  // The enums share their numbers; a number neither names is kept as it is.
  to.set_field_type(static_cast<tarvex::store::v1::MetricType>(from.field_type()));
  to.mutable_metrics()->Reserve(from.metrics_size());
  for (auto& metric : *from.mutable_metrics()) *to.add_metrics() = convert_metric(std::move(metric));
  return to;
}

}  // namespace tarvex::proto::agent_to_store
