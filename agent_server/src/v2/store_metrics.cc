// StoreMetrics: find the agent's device, label its metrics with the device's place, store them.
#include "v2/store_metrics.h"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

#include <algorithm>
#include <utility>

#include "agent_to_store/metric_family.h"
#include "backend_methods.h"
#include "consts_prometheus.h"
#include "logger.h"
#include "v2/entitlement.h"
#include "v2/metadata.h"

namespace tarvex::agent_server::v2::store_metrics {
namespace {

constexpr std::string_view kLogTarget = "tarvex_agent_server_new::v2::store_metrics";
constexpr std::string_view kDeviceNotFound = "Failed locating device to store metrics";

// The chassis ids from `first` upwards. A failed lookup or a chassis the store no longer has
// ends the chain where it is; an id met a second time ends it too, so a parent cycle cannot
// keep the call walking forever.
boost::asio::awaitable<std::vector<std::string>> walk_chassis_chain(std::shared_ptr<grpc::Channel> store_channel,
                                                                    std::optional<std::string> first) {
  std::vector<std::string> chain;
  std::optional<std::string> current = std::move(first);
  while (current && std::find(chain.begin(), chain.end(), *current) == chain.end()) {
    chain.push_back(*current);
    store::v1::FindChassisRequest find;
    find.set_id(std::move(*current));
    find.set_include_related(false);
    auto found = co_await backend::call(store_channel, backend::store::kFindChassis, std::move(find));
    if (!found.ok() || !found->has_chassis()) break;
    current.reset();
    if (found->chassis().has_parent_chassis_id()) current = found->chassis().parent_chassis_id();
  }
  co_return chain;
}

store::v1::MetricLabelPair label(std::string_view name, std::string_view value) {
  store::v1::MetricLabelPair pair;
  pair.set_name(std::string(name));
  pair.set_value(std::string(value));
  return pair;
}

}  // namespace

StoreFamilies convert_metric_families(AgentFamilies families) {
  StoreFamilies converted;
  converted.Reserve(families.size());
  for (auto& family : families) *converted.Add() = proto::agent_to_store::convert_metric_family(std::move(family));
  return converted;
}

std::vector<store::v1::MetricLabelPair> hierarchy_labels(const store::v1::LocateDeviceResponse& located,
                                                         const std::vector<std::string>& chassis_chain) {
  std::vector<store::v1::MetricLabelPair> labels;
  labels.reserve(10 + chassis_chain.size());
  if (located.has_chassis()) {
    labels.push_back(label("tarvex_chassisId", located.chassis().id()));
    labels.push_back(label("tarvex_chassis", located.chassis().name()));
  }
  for (const auto& chassis_id : chassis_chain) {
    labels.push_back(label(std::string(consts::prometheus::kLabelNamePrefixChassisId) + chassis_id, "1"));
  }
  if (located.has_device()) {
    labels.push_back(label("tarvex_instance", located.device().name()));
    labels.push_back(label("tarvex_deviceId", located.device().id()));
    labels.push_back(label("tarvex_device", located.device().name()));
  }
  if (located.has_facility()) {
    labels.push_back(label("tarvex_facilityId", located.facility().id()));
    labels.push_back(label("tarvex_facility", located.facility().name()));
  }
  if (located.has_team()) {
    labels.push_back(label("tarvex_teamId", located.team().id()));
    labels.push_back(label("tarvex_team", located.team().name()));
  }
  labels.push_back(label("tarvex_job", consts::prometheus::kJobName));
  return labels;
}

void append_labels(StoreFamilies* families, const std::vector<store::v1::MetricLabelPair>& labels) {
  const int count = static_cast<int>(labels.size());
  for (auto& family : *families) {
    for (auto& metric : *family.mutable_metrics()) {
      auto* metric_labels = metric.mutable_labels();
      metric_labels->Reserve(metric_labels->size() + count);
      for (const auto& pair : labels) *metric_labels->Add() = pair;
    }
  }
}

boost::asio::awaitable<grpc::Status> label_metrics(std::shared_ptr<const AgentGrpcServerV2> server,
                                                   std::string device_id, StoreFamilies* families,
                                                   std::optional<std::string> current_user_id) {
  store::v1::LocateDeviceRequest locate;
  locate.set_id(std::move(device_id));
  auto located = co_await backend::call(server->store_channel, backend::store::kLocateDevice, std::move(locate));
  if (!located.ok()) co_return std::move(located).take_status();

  if (current_user_id) {
    std::optional<store::v1::Team> team;
    if (located->has_team()) team = located->team();
    if (!located->has_device() || !is_entitled(located->device(), team, *current_user_id)) {
      co_return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kNotEntitled));
    }
  }

  std::optional<std::string> own_chassis;
  if (located->has_device() && located->device().has_chassis_id()) own_chassis = located->device().chassis_id();
  auto chain = co_await walk_chassis_chain(server->store_channel, std::move(own_chassis));

  append_labels(families, hierarchy_labels(*located, chain));
  co_return grpc::Status::OK;
}

boost::asio::awaitable<StatusOr<agent::v2::StoreMetricsResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<agent::v2::StoreMetricsRequest> request) {
  auto& message = request.message;
  if (message.agent_id().empty()) co_return agent::v2::StoreMetricsResponse();
  auto user = get_current_user_id(request.context.client_metadata());
  if (!user.ok()) co_return std::move(user).take_status();

  store::v1::FindDevicesRequest find;
  find.mutable_filter()->set_agent_id(message.agent_id());
  auto found = co_await backend::call(server->store_channel, backend::store::kFindDevices, std::move(find));
  if (!found.ok()) co_return std::move(found).take_status();
  if (found->devices().empty()) {
    logging::error(kLogTarget, kDeviceNotFound, {{"agent_id", message.agent_id()}});
    // A caller acting for a user learns no more about an id nobody has than about another's.
    if (*user) co_return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kNotEntitled));
    co_return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kDeviceNotFound));
  }

  store::v1::StoreMetricsRequest store;
  *store.mutable_metric_families() = convert_metric_families(std::move(*message.mutable_metric_families()));
  auto labelled = co_await label_metrics(server, std::move(*found->mutable_devices(0)->mutable_id()),
                                         store.mutable_metric_families(), std::move(*user));
  if (!labelled.ok()) co_return labelled;

  const auto stored_families = store.metric_families_size();
  auto stored = co_await backend::call(server->store_channel, backend::store::kStoreMetrics, std::move(store));
  if (!stored.ok()) co_return std::move(stored).take_status();
  logging::debug(kLogTarget, "Stored metrics", {{"n", std::to_string(stored_families)}});
  co_return agent::v2::StoreMetricsResponse();
}

}  // namespace tarvex::agent_server::v2::store_metrics
