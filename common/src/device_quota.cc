// The device quota: the Systems Management plan's device limit against the user's device count.
#include "device_quota.h"

#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <set>

#include "backend_methods.h"
#include "logger.h"
#include "service_offerings.h"

namespace tarvex::common::device_quota {

namespace {

namespace store = tarvex::store::v1;

// Plan metadata is small; deeper nesting is refused rather than walked.
constexpr int kMaxDepth = 64;

// SAX handler for the plan metadata object. Values other than top-level "maxDevices" are walked
// only to check their syntax. A handler method returning false stops the reader; `error` then
// says why.
class PlanMetadataHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PlanMetadataHandler> {
 public:
  // A null at the top level is refused by scalar; a null for maxDevices is accepted and leaves
  // max_devices empty, which means no limit.
  bool Null() { return scalar([&] { return true; }); }
  // RapidJSON reports a non-negative integer up to 4294967295 through Uint, so this is the only
  // place max_devices is set; 4294967295 lands here, while 4294967296 goes to Uint64.
  bool Uint(unsigned value) {
    return scalar([&] {
      if (reading_max_devices()) metadata.max_devices = value;
      return true;
    });
  }
  // RapidJSON reports "-0" through Int: not negative, so it reads as 0.
  bool Int(int value) {
    if (value == 0) return Uint(0);
    // Any nonzero Int value is negative, e.g. -1, and is refused for maxDevices.
    return scalar([&] { return !reading_max_devices() || refuse("a negative number"); });
  }
  // Negative values below the 32-bit range, e.g. -9999999999, arrive here.
  bool Int64(std::int64_t) {
    return scalar([&] { return !reading_max_devices() || refuse("a negative number"); });
  }
  // Values from 4294967296 up to the 64-bit limit arrive here.
  bool Uint64(std::uint64_t) {
    return scalar([&] { return !reading_max_devices() || refuse("a number beyond 32 bits"); });
  }
  // Numbers such as 2.5, 2.0 and 1e3 arrive here, as do integers too large for 64 bits.
  bool Double(double) {
    return scalar([&] {
      return !reading_max_devices() || refuse("a number with a fraction, an exponent or beyond 64 bits");
    });
  }
  bool Bool(bool) {
    return scalar([&] { return !reading_max_devices() || refuse("a boolean"); });
  }
  bool String(const char*, rapidjson::SizeType, bool) {
    return scalar([&] { return !reading_max_devices() || refuse("a string"); });
  }

  // Depth 0 is the root object; an object as the value of maxDevices is refused, and any other
  // nested object is only counted against the depth limit.
  bool StartObject() {
    if (depth_ == 0) return enter();
    if (reading_max_devices()) return refuse("an object");
    return enter();
  }
  // Only keys of the root object are tracked, so a maxDevices inside a nested object is ignored;
  // the duplicate check covers every root key, not just maxDevices.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ != 1) return true;
    std::string key(text, length);
    if (!top_level_keys_.insert(key).second) {
      error = fmt::format("duplicate key \"{}\"", key);
      return false;
    }
    // Marks whether the value that follows belongs to maxDevices; scalar or leave clears the mark
    // once that value ends.
    pending_max_devices_ = key == "maxDevices";
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return leave(); }
  bool StartArray() {
    if (depth_ == 0) {
      error = "invalid type: array, expected a plan metadata object";
      return false;
    }
    if (reading_max_devices()) return refuse("an array");
    return enter();
  }
  bool EndArray(rapidjson::SizeType) { return leave(); }

  PlanMetadata metadata;
  std::string error;

 private:
  // The value being read is the top-level "maxDevices".
  bool reading_max_devices() const { return depth_ == 1 && pending_max_devices_; }

  // Returning false makes the reader stop with kParseErrorTermination, which parse_plan_metadata
  // turns into this message.
  bool refuse(std::string_view what) {
    error = fmt::format("invalid value for \"maxDevices\": {}, expected an unsigned 32-bit integer or null", what);
    return false;
  }

  // Shared by every scalar handler: a scalar at depth 0, such as 5 or null, is refused as a root;
  // otherwise accept decides.
  template <typename Accept>
  bool scalar(Accept accept) {
    if (depth_ == 0) {
      error = "invalid type: expected a plan metadata object";
      return false;
    }
    bool ok = accept();
    // A root-level value has now been read, so a later root key starts without the maxDevices
    // mark.
    if (depth_ == 1) pending_max_devices_ = false;
    return ok;
  }

  // With the root object at depth 1, the 65th nested container is refused; {"x": followed by 100
  // arrays fails at the 64th array.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    return true;
  }
  // Closing a container that was a root value brings depth back to 1 and clears the mark, as
  // scalar does for scalar values.
  bool leave() {
    --depth_;
    if (depth_ == 1) pending_max_devices_ = false;
    return true;
  }

  int depth_ = 0;
  bool pending_max_devices_ = false;
  std::set<std::string, std::less<>> top_level_keys_;
};

grpc::Status failed_precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

}  // namespace

StatusOr<PlanMetadata> parse_plan_metadata(std::string_view json) {
  PlanMetadataHandler handler;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(json.data(), json.size());
  // The iterative parser keeps its own stack instead of recursing, and encoding validation refuses
  // invalid UTF-8; without kParseStopWhenDoneFlag, content after the root, as in "{} {}", is an
  // error.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  auto result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    // Termination means a handler method stopped the reader, and handler.error says why; other
    // codes get RapidJSON's English text. Either way the byte offset is appended.
    std::string description = result.Code() == rapidjson::kParseErrorTermination
                                  ? handler.error
                                  : rapidjson::GetParseError_En(result.Code());
    return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{} at offset {}", description, result.Offset()));
  }
  return handler.metadata;
}

// The three store reads run one after another, each only if the previous one succeeded; a failed
// call's status is returned as it came.
boost::asio::awaitable<StatusOr<DeviceCountAndQuota>> get_device_count_and_quota(
    std::shared_ptr<grpc::Channel> store_channel, std::string user_id) {
  store::FindServiceInstancesRequest instances_request;
  instances_request.mutable_filter()->set_service_id(
      std::string(consts::service_offerings::kSystemsManagementServiceId));
  instances_request.mutable_filter()->set_owner_account_id(user_id);
  auto instances =
      co_await backend::call(store_channel, backend::store::kFindServiceInstances, std::move(instances_request));
  if (!instances.ok()) co_return std::move(instances).take_status();
  // A missing instance is logged as a warning naming the account and refused with the same text.
  if (instances->service_instances().empty()) {
    constexpr std::string_view kNoInstance = "Current user does not have a Systems Management service instance";
    logging::warn(kLogTarget, kNoInstance, {{"account", user_id}});
    co_return failed_precondition(std::string(kNoInstance));
  }

  store::FindPlanRequest plan_request;
  // Only the first instance's plan is read; any further instances are ignored.
  plan_request.set_id(instances->service_instances(0).plan_id());
  auto plan = co_await backend::call(store_channel, backend::store::kFindPlan, std::move(plan_request));
  if (!plan.ok()) co_return std::move(plan).take_status();
  if (!plan->has_plan()) co_return grpc::Status(grpc::StatusCode::INTERNAL, "FindPlan answered without a plan");

  std::optional<std::uint32_t> limit;
  // A plan without metadata_json leaves limit empty, so the user has no limit.
  if (plan->plan().has_metadata_json()) {
    auto metadata = parse_plan_metadata(plan->plan().metadata_json());
    if (!metadata.ok()) {
      logging::error(kLogTarget, "Failed parsing max devices from plan metadata",
                     {{"e", metadata.status().error_message()}, {"plan", plan->plan().id()}});
      // The parse status, INTERNAL, goes back unchanged and the devices are not read.
      co_return std::move(metadata).take_status();
    }
    limit = metadata->max_devices;
  }

  store::FindDevicesRequest devices_request;
  devices_request.mutable_filter()->set_owner_account_id(std::move(user_id));
  // The field mask asks only for ids, since only the number of devices returned is used.
  devices_request.mutable_field_mask()->add_paths("id");
  auto devices = co_await backend::call(store_channel, backend::store::kFindDevices, std::move(devices_request));
  if (!devices.ok()) co_return std::move(devices).take_status();
  // The count keeps its low 32 bits, as a 32-bit counter would.
  auto count = static_cast<std::uint32_t>(devices->devices_size());
  co_return DeviceCountAndQuota{count, limit};
}

boost::asio::awaitable<grpc::Status> can_add_device_based_on_systems_management_plan(
    std::shared_ptr<grpc::Channel> store_channel, std::string user_id) {
  auto quota = co_await get_device_count_and_quota(std::move(store_channel), std::move(user_id));
  if (!quota.ok()) co_return std::move(quota).take_status();
  auto [count, limit] = *quota;
  // Refused once the count reaches the limit: with limit 5, 4 devices pass and 5 or 6 are refused;
  // limit 0 refuses even with no devices; no limit always passes.
  if (limit && count >= *limit) {
    // The missing space before "service" is part of the message agents have always received.
    co_return failed_precondition(fmt::format(
        "You have reached the limit of {} devices allowed by your Systems Managementservice plan; you may upgrade "
        "your plan from your profile",
        *limit));
  }
  co_return grpc::Status::OK;
}

}  // namespace tarvex::common::device_quota
