// StoreMetrics: converts an agent's metric families, labels every metric with where its device
// sits (chassis chain, facility, team) and hands them to the store.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "mod.h"
#include "status_or.h"
#include "tarvex/agent/v2/metrics_ops.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/metric.pb.h"

namespace tarvex::agent_server::v2::store_metrics {

using StoreFamilies = google::protobuf::RepeatedPtrField<store::v1::MetricFamily>;
using AgentFamilies = google::protobuf::RepeatedPtrField<agent::v2::MetricFamily>;

boost::asio::awaitable<StatusOr<agent::v2::StoreMetricsResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<agent::v2::StoreMetricsRequest> request);

using Labels = std::vector<store::v1::MetricLabelPair>;

// Locates the device and walks its chassis chain: the hierarchy labels that every metric of the
// device gets. With a user, a user not entitled to the device gets PERMISSION_DENIED.
boost::asio::awaitable<StatusOr<Labels>> label_metrics(std::shared_ptr<const AgentGrpcServerV2> server,
                                                       std::string device_id,
                                                       std::optional<std::string> current_user_id);

// The store's StoreMetricsRequest, encoded: the agent's families converted, with `labels`
// appended after each metric's own. The bytes decode to exactly the converted and labelled
// request (convert_metric_families, then append_labels) but are written without building it:
// agent and store metric records share their field numbers, so each agent metric is written as
// it is and the labels, encoded once, follow its other fields. Families holding fields unknown to the agent schema take the
// typed conversion, which drops them.
grpc::ByteBuffer encode_labelled_request(AgentFamilies families, const Labels& labels);

// The agent's families as store records, in order.
StoreFamilies convert_metric_families(AgentFamilies families);

// The label rows for a located device and its chassis chain (ids from the device's own chassis
// upwards), in the order they are appended.
std::vector<store::v1::MetricLabelPair> hierarchy_labels(const store::v1::LocateDeviceResponse& located,
                                                         const std::vector<std::string>& chassis_chain);

// Appends `labels` after the labels each metric already has; same-named ones are kept beside.
void append_labels(StoreFamilies* families, const std::vector<store::v1::MetricLabelPair>& labels);

}  // namespace tarvex::agent_server::v2::store_metrics
