// StoreMetrics: find the agent's device, label its metrics with the device's place, store them.
#include "v2/store_metrics.h"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  // The chain doubles as the visited set: the loop stops before an id already in it. For example,
  // parents A→B→A give [A, B], and an empty `first` gives an empty chain with no calls.
  std::vector<std::string> chain;
  std::optional<std::string> current = std::move(first);
  while (current && std::find(chain.begin(), chain.end(), *current) == chain.end()) {
    chain.push_back(*current);
    store::v1::FindChassisRequest find;
    // The id is moved out of `current`, which is then either reset below or left behind by the
    // `break`. The moved-from string is never read again.
    find.set_id(std::move(*current));
    find.set_include_related(false);
    auto found = co_await backend::call(store_channel, backend::store::kFindChassis, std::move(find));
    // The id that failed lookup stays in the chain, because it was pushed before the call. The
    // lookup's error status is not passed to the caller.
    if (!found.ok() || !found->has_chassis()) break;
    current.reset();
    // With no parent, `current` stays empty and the loop condition ends the walk.
    if (found->chassis().has_parent_chassis_id()) current = found->chassis().parent_chassis_id();
  }
  co_return chain;
}

// Copies both views into owned strings, so the pair does not depend on the caller's buffers.
store::v1::MetricLabelPair label(std::string_view name, std::string_view value) {
  store::v1::MetricLabelPair pair;
  pair.set_name(std::string(name));
  pair.set_value(std::string(value));
  return pair;
}

namespace wire {

using google::protobuf::io::CodedOutputStream;

// Field tags of the records written here: (number << 3) | wire type.
constexpr std::uint32_t kRequestFamilies = (1 << 3) | 2;
// Every tag here is below 128, so it fits in the one byte `delimited_size` assumes. The values are
// 10, 18, 24 and 34; the request's families tag is also 10.
constexpr std::uint32_t kFamilyName = (1 << 3) | 2;
constexpr std::uint32_t kFamilyHelp = (2 << 3) | 2;
constexpr std::uint32_t kFamilyType = (3 << 3) | 0;
constexpr std::uint32_t kFamilyMetrics = (4 << 3) | 2;

// Tag, length varint, then body. For example, a 200-byte body needs a 2-byte varint, so this gives
// 1 + 2 + 200 = 203.
std::size_t delimited_size(std::size_t body) {
  return 1 + CodedOutputStream::VarintSize64(body) + body;  // every tag here is one byte
}

// Returns the position just past the length. The caller must write exactly `body` bytes next.
std::uint8_t* write_delimited_head(std::uint32_t tag, std::size_t body, std::uint8_t* at) {
  at = CodedOutputStream::WriteTagToArray(tag, at);
  return CodedOutputStream::WriteVarint64ToArray(body, at);
}

std::uint8_t* write_text(std::uint32_t tag, const std::string& text, std::uint8_t* at) {
  at = write_delimited_head(tag, text.size(), at);
  return CodedOutputStream::WriteRawToArray(text.data(), static_cast<int>(text.size()), at);
}

// The store treats an absent help and the agent's empty one alike (absent); the typed store
// record knows presence.
bool has_help(const agent::v2::MetricFamily& family) { return !family.help().empty(); }
// The converted store record may carry a help that is present but empty. It is written so that
// presence is kept.
bool has_help(const store::v1::MetricFamily& family) { return family.has_help(); }

// A family's bytes apart from its metrics; the metrics follow as field 4.
template <typename Family>
std::size_t family_head_size(const Family& family) {
  std::size_t size = 0;
  // Each condition must match `write_family_head` exactly. The buffer is sized from these numbers,
  // so any mismatch leaves the writes short of the slice end or past it.
  if (!family.name().empty()) size += delimited_size(family.name().size());
  if (has_help(family)) size += delimited_size(family.help().size());
  // Enum values are written sign-extended. A negative value therefore takes 10 bytes, matching the
  // 32-bit sign-extended write below.
  if (family.field_type() != 0) size += 1 + CodedOutputStream::VarintSize32SignExtended(family.field_type());
  return size;
}

template <typename Family>
std::uint8_t* write_family_head(const Family& family, std::uint8_t* at) {
  if (!family.name().empty()) at = write_text(kFamilyName, family.name(), at);
  if (has_help(family)) at = write_text(kFamilyHelp, family.help(), at);
  if (family.field_type() != 0) {
    at = CodedOutputStream::WriteTagToArray(kFamilyType, at);
    at = CodedOutputStream::WriteVarint32SignExtendedToArray(family.field_type(), at);
  }
  return at;
}

// Writes the request in two passes: sizes (cached by protobuf in each metric), then bytes into
// one buffer of exactly that size.
template <typename Family>
grpc::ByteBuffer write_request(const google::protobuf::RepeatedPtrField<Family>& families,
                               const std::string& label_bytes) {
  std::vector<std::size_t> family_sizes;
  family_sizes.reserve(families.size());
  std::size_t total = 0;
  for (const auto& family : families) {
    std::size_t size = family_head_size(family);
    // `ByteSizeLong` caches each metric's size, which the second pass reads back, so metrics must
    // not change between passes. For example, a 20-byte metric with 30 label bytes has a 50-byte
    // body and takes 52 bytes.
    for (const auto& metric : family.metrics()) size += delimited_size(metric.ByteSizeLong() + label_bytes.size());
    family_sizes.push_back(size);
    total += delimited_size(size);
  }

  // The slice is exactly `total` bytes; the second pass fills it to the end.
  grpc::Slice slice(total);
  // `Slice::begin` returns a const pointer. This slice is newly allocated and not yet shared, so
  // writing through it affects nothing else.
  auto* at = const_cast<std::uint8_t*>(slice.begin());  // a fresh slice of our own
  // The index is an int because `RepeatedPtrField::size` is an int. `family_sizes` was filled in
  // this same order.
  for (int i = 0; i < families.size(); ++i) {
    const auto& family = families.Get(i);
    at = write_delimited_head(kRequestFamilies, family_sizes[static_cast<std::size_t>(i)], at);
    at = write_family_head(family, at);
    for (const auto& metric : family.metrics()) {
      // `GetCachedSize` is valid here only because the first pass called `ByteSizeLong` on this
      // same metric.
      at = write_delimited_head(kFamilyMetrics, static_cast<std::size_t>(metric.GetCachedSize()) + label_bytes.size(), at);
      at = metric.SerializeWithCachedSizesToArray(at);
      // The label bytes are field-2 records. A parser appends repeated fields in the order met, so
      // these labels land after the metric's own, as `append_labels` would place them.
      at = CodedOutputStream::WriteRawToArray(label_bytes.data(), static_cast<int>(label_bytes.size()), at);
    }
  }
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace wire

// The type's reflection is looked up once: asking each message for it costs more than the check.
template <typename M>
bool has_unknown(const M& message) {
  // One static per instantiated message type, initialised once by the language's thread-safe
  // local-static rule.
  static const google::protobuf::Reflection* const reflection = M::GetReflection();
  return !reflection->GetUnknownFields(message).empty();
}

// Whether anything in the families carries fields the agent schema does not know: those would
// pass to the store in the agent's bytes, while the conversion drops them.
bool has_unknown_fields(const AgentFamilies& families) {
  // The walk follows the agent message tree down to quantiles and buckets, and returns on the
  // first message with unknown fields.
  for (const auto& family : families) {
    if (has_unknown(family)) return true;
    for (const auto& metric : family.metrics()) {
      if (has_unknown(metric)) return true;
      for (const auto& label : metric.labels()) {
        if (has_unknown(label)) return true;
      }
      // Only the branch the oneof has set is inspected. An unset metric has no sub-message to
      // check.
      switch (metric.metric_case()) {
        case agent::v2::Metric::kGauge:
          if (has_unknown(metric.gauge())) return true;
          break;
        case agent::v2::Metric::kCounter:
          if (has_unknown(metric.counter())) return true;
          break;
        case agent::v2::Metric::kUntyped:
          if (has_unknown(metric.untyped())) return true;
          break;
        case agent::v2::Metric::kSummary:
          if (has_unknown(metric.summary())) return true;
          for (const auto& quantile : metric.summary().quantile()) {
            if (has_unknown(quantile)) return true;
          }
          break;
        case agent::v2::Metric::kHistogram:
          if (has_unknown(metric.histogram())) return true;
          for (const auto& bucket : metric.histogram().bucket()) {
            if (has_unknown(bucket)) return true;
          }
          break;
        case agent::v2::Metric::METRIC_NOT_SET:
          break;
      }
    }
  }
  return false;
}

}  // namespace

grpc::ByteBuffer encode_labelled_request(AgentFamilies families, const Labels& labels) {
  // The label rows are encoded once here and reused after every metric.
  store::v1::Metric only_labels;  // its bytes are the label rows, each as field 2 of a metric
  only_labels.mutable_labels()->Reserve(static_cast<int>(labels.size()));
  for (const auto& pair : labels) *only_labels.add_labels() = pair;
  const std::string label_bytes = only_labels.SerializeAsString();
  // `families` is read by the check before it is moved into the conversion. Both paths share
  // `write_request`, which only differs in the family type it writes.
  if (has_unknown_fields(families)) return wire::write_request(convert_metric_families(std::move(families)), label_bytes);
  // The agent records go out byte for byte, which relies on agent and store metric records sharing
  // their field numbers.
  return wire::write_request(families, label_bytes);
}

StoreFamilies convert_metric_families(AgentFamilies families) {
  StoreFamilies converted;
  converted.Reserve(families.size());
  // Each family is moved, so its strings and metrics are not copied; `families` is left emptied.
  for (auto& family : families) *converted.Add() = proto::agent_to_store::convert_metric_family(std::move(family));
  return converted;
}

std::vector<store::v1::MetricLabelPair> hierarchy_labels(const store::v1::LocateDeviceResponse& located,
                                                         const std::vector<std::string>& chassis_chain) {
  std::vector<store::v1::MetricLabelPair> labels;
  // The 10 covers the fixed rows at most: 2 chassis, 3 device, 2 facility, 2 team and 1 job.
  labels.reserve(10 + chassis_chain.size());
  if (located.has_chassis()) {
    labels.push_back(label("tarvex_chassisId", located.chassis().id()));
    labels.push_back(label("tarvex_chassis", located.chassis().name()));
  }
  for (const auto& chassis_id : chassis_chain) {
    // There is one row per chain id, with the id in the name and value "1". For example, chain [A,
    // B] gives two rows, prefix+A and prefix+B.
    labels.push_back(label(std::string(consts::prometheus::kLabelNamePrefixChassisId) + chassis_id, "1"));
  }
  if (located.has_device()) {
    // Both "tarvex_instance" and "tarvex_device" take the device name.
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
  // The job row is added even when `located` has none of its parts.
  labels.push_back(label("tarvex_job", consts::prometheus::kJobName));
  return labels;
}

void append_labels(StoreFamilies* families, const std::vector<store::v1::MetricLabelPair>& labels) {
  const int count = static_cast<int>(labels.size());
  for (auto& family : *families) {
    for (auto& metric : *family.mutable_metrics()) {
      auto* metric_labels = metric.mutable_labels();
      // Reserving once per metric avoids repeated growth while adding `count` rows.
      metric_labels->Reserve(metric_labels->size() + count);
      for (const auto& pair : labels) *metric_labels->Add() = pair;
    }
  }
}

boost::asio::awaitable<StatusOr<Labels>> label_metrics(std::shared_ptr<const AgentGrpcServerV2> server,
                                                       std::string device_id,
                                                       std::optional<std::string> current_user_id) {
  store::v1::LocateDeviceRequest locate;
  locate.set_id(std::move(device_id));
  auto located = co_await backend::call(server->store_channel, backend::store::kLocateDevice, std::move(locate));
  // A failed locate ends the call with its own status.
  if (!located.ok()) co_return std::move(located).take_status();

  // Entitlement is checked only when a user id is given. Without one, any located device is
  // labelled.
  if (current_user_id) {
    std::optional<store::v1::Team> team;
    if (located->has_team()) team = located->team();
    // A response without a device counts as not entitled for a user.
    if (!located->has_device() || !is_entitled(located->device(), team, *current_user_id)) {
      co_return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kNotEntitled));
    }
  }

  std::optional<std::string> own_chassis;
  // With no device or no chassis id, the chain walk gets nothing and makes no store calls.
  if (located->has_device() && located->device().has_chassis_id()) own_chassis = located->device().chassis_id();
  auto chain = co_await walk_chassis_chain(server->store_channel, std::move(own_chassis));

  // Without a user, `located` may lack a device; the rows then hold only the parts present and the
  // job.
  co_return hierarchy_labels(*located, chain);
}

boost::asio::awaitable<StatusOr<agent::v2::StoreMetricsResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<agent::v2::StoreMetricsRequest> request) {
  auto& message = request.message;
  // An empty agent id is answered with an empty success and nothing is stored.
  if (message.agent_id().empty()) co_return agent::v2::StoreMetricsResponse();
  auto user = get_current_user_id(request.context.client_metadata());
  // A malformed user id in the client metadata fails the request before any store call.
  if (!user.ok()) co_return std::move(user).take_status();

  store::v1::FindDevicesRequest find;
  find.mutable_filter()->set_agent_id(message.agent_id());
  auto found = co_await backend::call(server->store_channel, backend::store::kFindDevices, std::move(find));
  if (!found.ok()) co_return std::move(found).take_status();
  if (found->devices().empty()) {
    logging::error(kLogTarget, kDeviceNotFound, {{"agent_id", message.agent_id()}});
    // A caller acting for a user learns no more about an id nobody has than about another's.
    if (*user) co_return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kNotEntitled));
    // Without a user, the caller is told plainly that no device matched.
    co_return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kDeviceNotFound));
  }

  // Only the first device found is used if several carry this agent id.
  auto labels = co_await label_metrics(server, std::move(*found->mutable_devices(0)->mutable_id()), std::move(*user));
  if (!labels.ok()) co_return std::move(labels).take_status();

  // The count is read before the families are moved out of `message`.
  const auto stored_families = message.metric_families_size();
  // After the move, `message` no longer holds its families; only the encoded buffer does.
  auto store = encode_labelled_request(std::move(*message.mutable_metric_families()), *labels);
  auto stored =
      co_await backend::call_encoded(server->store_channel, backend::store::kStoreMetrics, std::move(store));
  if (!stored.ok()) co_return std::move(stored).take_status();
  // The count logged is the number of families received from the agent.
  logging::debug(kLogTarget, "Stored metrics", {{"n", std::to_string(stored_families)}});
  co_return agent::v2::StoreMetricsResponse();
}

}  // namespace tarvex::agent_server::v2::store_metrics
