// Startup: the agent's device found or registered, its configuration ensured, its activity marked.
#include "startup.h"

#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

// g++ 12 reports coroutine frames freed by the frame's own operator delete as mismatched once
// it inlines a coroutine's ramp into its caller: a false positive (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <utility>

#include "backend_methods.h"
#include "device_quota.h"
#include "logger.h"
#include "redis.h"
#include "v2/entitlement.h"
#include "v2/metadata.h"

namespace tarvex::agent_server::v2::startup {

namespace {

using boost::asio::awaitable;
using store::v1::Device;

// How the device of a Startup was come by; only a device found by MAC address or created here
// has its configuration checked.
enum class Source { AgentId, MacAddress, Created };

struct Found {
  std::optional<Device> device;
  Source source = Source::AgentId;
};

grpc::Status internal(std::string message) { return grpc::Status(grpc::StatusCode::INTERNAL, std::move(message)); }

// "UNAVAILABLE: connection refused": the code by name, then the message.
std::string status_text(const grpc::Status& status) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",        "CANCELLED",          "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",          "UNAVAILABLE",      "DATA_LOSS",
      "UNAUTHENTICATED"};
  auto code = static_cast<std::size_t>(status.error_code());
  std::string name = code < kNames.size() ? std::string(kNames[code]) : std::to_string(code);
  return fmt::format("{}: {}", name, status.error_message());
}

// Calls 1 and 2: by agent id when the request has one (even empty), then by MAC address when it
// lists any. An empty MAC filter would match devices that are not this agent's, so none is sent.
awaitable<StatusOr<Found>> find_device(std::shared_ptr<grpc::Channel> store_channel,
                                       std::optional<std::string> agent_id,
                                       google::protobuf::RepeatedPtrField<std::string> mac_addrs) {
  if (agent_id) {
    store::v1::FindDevicesRequest by_agent_id;
    by_agent_id.mutable_filter()->set_agent_id(std::move(*agent_id));
    auto found = co_await backend::call(store_channel, backend::store::kFindDevices, std::move(by_agent_id));
    if (!found.ok()) co_return std::move(found).take_status();
    if (!found->devices().empty()) co_return Found{std::move(*found->mutable_devices(0)), Source::AgentId};
  }
  if (!mac_addrs.empty()) {
    store::v1::FindDevicesRequest by_mac;
    *by_mac.mutable_filter()->mutable_mac_addrs() = std::move(mac_addrs);
    auto found = co_await backend::call(store_channel, backend::store::kFindDevices, std::move(by_mac));
    if (!found.ok()) co_return std::move(found).take_status();
    if (!found->devices().empty()) co_return Found{std::move(*found->mutable_devices(0)), Source::MacAddress};
  }
  co_return Found{};
}

// The record of a device that registers itself: the store assigns its id, the reconfiguration
// service its configuration.
Device new_device(const std::string& user_id, agent::v2::StartupRequest request) {
  Device device;
  if (request.has_agent_id()) device.set_agent_id(std::move(*request.mutable_agent_id()));
  device.set_created_by_account_id(user_id);
  if (auto arch = target_to_debian_host_arch(request.target_arch())) device.set_deb_host_arch(std::move(*arch));
  device.set_last_hostname(request.hostname());
  if (!request.ip_addrs().empty()) device.set_last_ip_addr(std::move(*request.mutable_ip_addrs(0)));
  *device.mutable_mac_addrs() = std::move(*request.mutable_mac_addrs());
  device.mutable_mac_addr_by_interface()->swap(*request.mutable_mac_addr_by_interface());
  device.set_name(std::move(*request.mutable_hostname()));
  device.set_owner_account_id(user_id);
  return device;
}

// Under the user's registration lock: the lookups again (an overlapping Startup may have
// registered this agent meanwhile), then the quota and CreateDevice.
awaitable<StatusOr<Found>> find_or_register_locked(std::shared_ptr<const AgentGrpcServerV2> server,
                                                   std::string user_id, agent::v2::StartupRequest request) {
  std::optional<std::string> agent_id;
  if (request.has_agent_id()) agent_id = request.agent_id();
  auto found = co_await find_device(server->store_channel, std::move(agent_id), request.mac_addrs());
  if (!found.ok() || found->device) co_return found;

  if (auto allowed = co_await ensure_can_add_device_based_on_systems_management_plan(server, user_id);
      !allowed.ok()) {
    co_return allowed;
  }
  store::v1::CreateDeviceRequest create;
  *create.mutable_device() = new_device(user_id, std::move(request));
  auto created = co_await backend::call(server->store_channel, backend::store::kCreateDevice, std::move(create));
  if (!created.ok()) co_return std::move(created).take_status();
  if (!created->has_device()) co_return internal("CreateDevice answered without a device");
  co_return Found{std::move(*created->mutable_device()), Source::Created};
}

// Takes the user's registration lock around find_or_register_locked. Without the lock nothing
// is created: UNAVAILABLE.
awaitable<StatusOr<Found>> register_device(std::shared_ptr<const AgentGrpcServerV2> server, std::string user_id,
                                           agent::v2::StartupRequest request) {
  if (!server->redis_pool) co_return grpc::Status(grpc::StatusCode::UNAVAILABLE, "No Redis connection pool for locks");
  auto lock = co_await redis::Lock::acquire(*server->redis_pool, registration_lock_key(user_id), kRegistrationLockTtl,
                                            kRegistrationLockMaxWait);
  if (!lock.ok()) co_return std::move(lock).take_status();
  auto found = co_await find_or_register_locked(server, std::move(user_id), std::move(request));
  // A failed release leaves the lock to expire; the registration itself is done.
  co_await lock->release();
  co_return found;
}

// Steps 4 and 5: a device without a usable configuration is handed to the reconfiguration
// service, and re-read when it was reconfigured.
awaitable<StatusOr<Device>> ensure_device_config(std::shared_ptr<const AgentGrpcServerV2> server, Device device) {
  bool has_config = false;
  if (device.has_config_id()) {
    store::v1::FindDeviceConfigRequest find;
    find.set_id(device.config_id());
    auto config = co_await backend::call(server->store_channel, backend::store::kFindDeviceConfig, std::move(find));
    if (config.ok()) {
      if (!config->has_device_config()) co_return internal("FindDeviceConfig answered without a device configuration");
      has_config = true;
    } else if (config.status().error_code() != grpc::StatusCode::NOT_FOUND) {
      co_return std::move(config).take_status();
    }
  }
  if (has_config) co_return device;

  reconfig::v1::ReconfigureDeviceRequest reconfigure;
  reconfigure.set_device_id(device.id());
  auto reconfigured = co_await backend::call(server->reconfig_channel, backend::reconfig::kReconfigureDevice,
                                             std::move(reconfigure));
  if (!reconfigured.ok()) co_return std::move(reconfigured).take_status();
  if (!reconfigured->device_was_reconfigured()) co_return device;

  store::v1::FindDeviceRequest reread;
  reread.set_id(device.id());
  reread.set_include_related(false);
  auto found = co_await backend::call(server->store_channel, backend::store::kFindDevice, std::move(reread));
  if (!found.ok()) co_return std::move(found).take_status();
  if (!found->has_device()) co_return internal("FindDevice answered without a device");
  co_return std::move(*found->mutable_device());
}

}  // namespace

std::string registration_lock_key(std::string_view user_id) {
  return "tarvex:lock:registration:" + std::string(user_id);
}

std::optional<std::string> target_to_debian_host_arch(std::string_view target_arch) {
  if (target_arch == "aarch64") return "arm64";
  if (target_arch == "arm") return "armhf";
  if (target_arch == "x86_64") return "amd64";
  return std::nullopt;
}

awaitable<grpc::Status> ensure_can_add_device_based_on_systems_management_plan(
    std::shared_ptr<const AgentGrpcServerV2> server, std::string user_id) {
  co_return co_await common::device_quota::can_add_device_based_on_systems_management_plan(server->store_channel,
                                                                                           std::move(user_id));
}

awaitable<StatusOr<Device>> find_or_create_device_on_startup(std::shared_ptr<const AgentGrpcServerV2> server,
                                                             std::string user_id, agent::v2::StartupRequest request) {
  std::optional<std::string> agent_id;
  if (request.has_agent_id()) agent_id = request.agent_id();
  auto found = co_await find_device(server->store_channel, std::move(agent_id), request.mac_addrs());
  if (!found.ok()) co_return std::move(found).take_status();
  if (!found->device) {
    found = co_await register_device(server, user_id, std::move(request));
    if (!found.ok()) co_return std::move(found).take_status();
  }
  Device device = std::move(*found->device);

  // A found device is handed out only to whom it belongs, so that presenting another account's
  // agent id or MAC address reveals nothing of it.
  if (found->source != Source::Created) {
    if (auto entitled = co_await check_entitlement(server->store_channel, device, user_id); !entitled.ok()) {
      co_return entitled;
    }
  }
  // A device found by agent id is taken as stored, configured or not.
  if (found->source == Source::AgentId) co_return device;
  co_return co_await ensure_device_config(server, std::move(device));
}

awaitable<StatusOr<agent::v2::StartupResponse>> handle(std::shared_ptr<const AgentGrpcServerV2> server,
                                                       Request<agent::v2::StartupRequest> request) {
  auto user_id = get_current_user_id(request.context.client_metadata());
  if (!user_id.ok()) co_return std::move(user_id).take_status();
  // Devices are owned and counted per account: nothing can be done for an unknown caller.
  if (!*user_id || (*user_id)->empty()) {
    co_return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Missing currentUserID");
  }

  auto device = co_await find_or_create_device_on_startup(server, std::move(**user_id), std::move(request.message));
  if (!device.ok()) co_return std::move(device).take_status();

  store::v1::TrackActiveDeviceRequest track;
  track.set_device_id(device->id());
  track.set_ttl_secs(kActiveDeviceTtlSecs);
  auto tracked = co_await backend::call(server->store_channel, backend::store::kTrackActiveDevice, std::move(track));
  if (!tracked.ok()) {
    logging::error(kLogTarget, "Failed tracing active device",
                   {{"device_id", device->id()}, {"e", status_text(tracked.status())}});
  }

  // Never an empty id: the agent would ask GetConfig for a configuration that does not exist.
  if (!device->has_config_id()) {
    co_return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Device has no configuration");
  }
  agent::v2::StartupResponse response;
  response.set_config_id(std::move(*device->mutable_config_id()));
  co_return response;
}

}  // namespace tarvex::agent_server::v2::startup
