// StoreMetrics: converts an agent's metric families, labels every metric with where its device
// sits (chassis chain, facility, team) and hands them to the store.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Locates the device, walks its chassis chain and appends the hierarchy labels to every metric
// of `families`, which the caller owns and keeps alive until this returns. With a user, a user
// not entitled to the device gets PERMISSION_DENIED before anything is labelled.
boost::asio::awaitable<grpc::Status> label_metrics(std::shared_ptr<const AgentGrpcServerV2> server,
                                                   std::string device_id, StoreFamilies* families,
                                                   std::optional<std::string> current_user_id);

// The agent's families as store records, in order.
StoreFamilies convert_metric_families(AgentFamilies families);

// The label rows for a located device and its chassis chain (ids from the device's own chassis
// upwards), in the order they are appended.
std::vector<store::v1::MetricLabelPair> hierarchy_labels(const store::v1::LocateDeviceResponse& located,
                                                         const std::vector<std::string>& chassis_chain);

// Appends `labels` after the labels each metric already has; same-named ones are kept beside.
void append_labels(StoreFamilies* families, const std::vector<store::v1::MetricLabelPair>& labels);

}  // namespace tarvex::agent_server::v2::store_metrics
