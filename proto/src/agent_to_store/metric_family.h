// Agent metric families to the store's metric records: a straight copy, except that an empty
// help text becomes an absent one.
#pragma once

#include "tarvex/agent/v2/metrics.pb.h"
#include "tarvex/store/v1/metric.pb.h"

namespace tarvex::proto::agent_to_store {

tarvex::store::v1::MetricFamily convert_metric_family(tarvex::agent::v2::MetricFamily from);

}  // namespace tarvex::proto::agent_to_store
