// Agent metric families to the store's: every value member, labels, buckets and the help rule.
#include "agent_to_store/metric_family.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "agent_to_store/metric.h"

namespace tarvex::proto::agent_to_store {
namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using google::protobuf::util::MessageDifferencer;

// The two families share their field numbers, so a lossless conversion yields exactly the store
// message that the agent's bytes parse into (an empty help is not on the wire either way).
void expect_same_as_twin(const agent::MetricFamily& family) {
  // Parsing the agent's bytes as a store family gives the expected result without listing any
  // field by hand.
  store::MetricFamily twin;
  ASSERT_TRUE(twin.ParseFromString(family.SerializeAsString()));
  auto converted = convert_metric_family(family);
  EXPECT_TRUE(MessageDifferencer::Equals(converted, twin)) << converted.DebugString() << "\nvs\n" << twin.DebugString();
  // Comparing the serialized bytes as well checks that the conversion writes no extra field and
  // drops none that is on the wire.
  EXPECT_EQ(converted.SerializeAsString(), family.SerializeAsString());
}

agent::Metric labelled(std::int64_t timestamp_ms) {
  agent::Metric metric;
  metric.set_timestamp_ms(timestamp_ms);
  for (const char* name : {"zone", "zone", "tarvex_job"}) {
    auto* label = metric.add_labels();
    label->set_name(name);
    // labels_size() already counts the label just added, so the values are "zone-v1", "zone-v2"
    // and "tarvex_job-v3".
    label->set_value(std::string(name) + "-v" + std::to_string(metric.labels_size()));
  }
  return metric;
}

TEST(ConvertMetricFamily, CopiesEveryValueMemberInOrder) {
  agent::MetricFamily family;
  family.set_name("node_temperature");
  family.set_help("Temperature of the node");
  family.set_field_type(agent::GAUGE);
  *family.add_metrics() = labelled(0);
  // A timestamp above 32 bits checks that the int64 is carried whole.
  auto gauge = labelled(1700000000001);
  gauge.mutable_gauge()->set_value(-1.5);
  *family.add_metrics() = gauge;
  auto counter = labelled(2);
  counter.mutable_counter()->set_value(7);
  *family.add_metrics() = counter;
  auto untyped = labelled(3);
  untyped.mutable_untyped()->set_value(0.25);
  *family.add_metrics() = untyped;
  auto summary = labelled(4);
  summary.mutable_summary()->set_sample_count(10);
  summary.mutable_summary()->set_sample_sum(12.5);
  for (double q : {0.5, 0.9, 0.99}) {
    auto* quantile = summary.mutable_summary()->add_quantile();
    quantile->set_quantile(q);
    quantile->set_value(q * 100);
  }
  *family.add_metrics() = summary;
  // Timestamp 0, the default, must still read 0 after conversion.
  auto histogram = labelled(0);
  histogram.mutable_histogram()->set_sample_count(9);
  histogram.mutable_histogram()->set_sample_sum(3.75);
  // Bounds run up to 1e300 so that a large double must also come through unchanged.
  for (double bound : {0.1, 1.0, 10.0, 1e300}) {
    auto* bucket = histogram.mutable_histogram()->add_bucket();
    bucket->set_upper_bound(bound);
    bucket->set_cumulative_count(static_cast<std::uint64_t>(bound * 10) % 97);
  }
  *family.add_metrics() = histogram;

  expect_same_as_twin(family);

  auto converted = convert_metric_family(family);
  ASSERT_EQ(converted.metrics_size(), 6);
  EXPECT_EQ(converted.metrics(0).metric_case(), store::Metric::METRIC_NOT_SET);
  EXPECT_EQ(converted.metrics(1).metric_case(), store::Metric::kGauge);
  EXPECT_EQ(converted.metrics(1).timestamp_ms(), 1700000000001);
  EXPECT_EQ(converted.metrics(4).metric_case(), store::Metric::kSummary);
  const auto& stored_histogram = converted.metrics(5);
  EXPECT_EQ(stored_histogram.timestamp_ms(), 0);
  ASSERT_EQ(stored_histogram.histogram().bucket_size(), 4);
  EXPECT_EQ(stored_histogram.histogram().bucket(3).upper_bound(), 1e300);
  // The agent's own labels, duplicates included, stay in order.
  ASSERT_EQ(converted.metrics(2).labels_size(), 3);
  EXPECT_EQ(converted.metrics(2).labels(0).name(), "zone");
  // The second label is told apart from the first "zone" label by its value "zone-v2".
  EXPECT_EQ(converted.metrics(2).labels(1).value(), "zone-v2");
  EXPECT_EQ(converted.metrics(2).labels(2).name(), "tarvex_job");
}

TEST(ConvertMetricFamily, HelpIsPresentOnlyWhenNotEmpty) {
  struct Case {
    const char* help;
    bool present;
  } cases[] = {{"", false}, {" ", true}, {"Bytes received", true}};
  for (const auto& c : cases) {
    agent::MetricFamily family;
    family.set_name("f");
    family.set_help(c.help);
    auto converted = convert_metric_family(family);
    EXPECT_EQ(converted.has_help(), c.present) << '"' << c.help << '"';
    // help() reads "" when absent, so the text matches in every case.
    EXPECT_EQ(converted.help(), c.help);
  }
}

TEST(ConvertMetricFamily, MetricTypeNumberIsCopiedEvenWhenUnnamed) {
  // 9 and -3 name no metric type, yet each number must pass through unchanged.
  for (int type : {0, 1, 2, 3, 4, 9, -3}) {
    agent::MetricFamily family;
    family.set_field_type(static_cast<agent::MetricType>(type));
    EXPECT_EQ(static_cast<int>(convert_metric_family(family).field_type()), type);
  }
}

TEST(ConvertMetricFamily, EmptyFamilyStaysEmpty) {
  auto converted = convert_metric_family(agent::MetricFamily());
  // With no name, no help and type 0, nothing of the family reaches the wire.
  EXPECT_EQ(converted.SerializeAsString(), "");
  EXPECT_FALSE(converted.has_help());
}

}  // namespace
}  // namespace tarvex::proto::agent_to_store
