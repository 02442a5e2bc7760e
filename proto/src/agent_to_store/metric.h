// One agent metric to the store's: timestamp, label pairs and the value member, copied.
#pragma once

#include "tarvex/agent/v2/metrics.pb.h"
#include "tarvex/store/v1/metric.pb.h"

namespace tarvex::proto::agent_to_store {

tarvex::store::v1::Metric convert_metric(tarvex::agent::v2::Metric from);
tarvex::store::v1::MetricLabelPair convert_metric_label_pair(tarvex::agent::v2::MetricLabelPair from);
tarvex::store::v1::MetricSummary convert_metric_summary(tarvex::agent::v2::MetricSummary from);
tarvex::store::v1::MetricHistogram convert_metric_histogram(tarvex::agent::v2::MetricHistogram from);

}  // namespace tarvex::proto::agent_to_store
