// One agent metric to the store's.
#include "agent_to_store/metric.h"

namespace tarvex::proto::agent_to_store {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;

// Moves both strings out of the by-value argument instead of copying them.
store::MetricLabelPair convert_metric_label_pair(agent::MetricLabelPair from) {
  store::MetricLabelPair to;
  to.set_name(std::move(*from.mutable_name()));
  to.set_value(std::move(*from.mutable_value()));
  return to;
}

// Copies the count, the sum and each quantile in order; reserving first sizes the repeated field
// once.
store::MetricSummary convert_metric_summary(agent::MetricSummary from) {
  store::MetricSummary to;
  to.set_sample_count(from.sample_count());
  to.set_sample_sum(from.sample_sum());
  to.mutable_quantile()->Reserve(from.quantile_size());
  for (const auto& quantile : from.quantile()) {
    auto* copied = to.add_quantile();
    copied->set_quantile(quantile.quantile());
    copied->set_value(quantile.value());
  }
  return to;
}

// Works like the summary conversion, bucket by bucket, keeping each upper bound with its
// cumulative count.
store::MetricHistogram convert_metric_histogram(agent::MetricHistogram from) {
  store::MetricHistogram to;
  to.set_sample_count(from.sample_count());
  to.set_sample_sum(from.sample_sum());
  to.mutable_bucket()->Reserve(from.bucket_size());
  for (const auto& bucket : from.bucket()) {
    auto* copied = to.add_bucket();
    copied->set_cumulative_count(bucket.cumulative_count());
    copied->set_upper_bound(bucket.upper_bound());
  }
  return to;
}

store::Metric convert_metric(agent::Metric from) {
  store::Metric to;
  to.set_timestamp_ms(from.timestamp_ms());
  to.mutable_labels()->Reserve(from.labels_size());
  // Labels move over one by one in their original order, duplicates included.
  for (auto& label : *from.mutable_labels()) *to.add_labels() = convert_metric_label_pair(std::move(label));
  switch (from.metric_case()) {
    // mutable_gauge() creates the member even when the value is 0, so the store record keeps which
    // case was set; the counter and untyped cases rely on the same.
    case agent::Metric::kGauge:
      to.mutable_gauge()->set_value(from.gauge().value());
      break;
    case agent::Metric::kCounter:
      to.mutable_counter()->set_value(from.counter().value());
      break;
    case agent::Metric::kUntyped:
      to.mutable_untyped()->set_value(from.untyped().value());
      break;
    case agent::Metric::kSummary:
      *to.mutable_summary() = convert_metric_summary(std::move(*from.mutable_summary()));
      break;
    case agent::Metric::kHistogram:
      *to.mutable_histogram() = convert_metric_histogram(std::move(*from.mutable_histogram()));
      break;
    // A metric with no value member keeps its timestamp and labels, and its value member stays
    // unset in the store record too.
    case agent::Metric::METRIC_NOT_SET:
      break;
  }
  return to;
}

}  // namespace tarvex::proto::agent_to_store
