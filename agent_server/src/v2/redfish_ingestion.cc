// The per-agent lock and device lookup of Redfish inventory ingestion.
#include "v2/redfish_ingestion.h"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

// g++ 12 reports coroutine frames freed by the frame's own operator delete as mismatched once
// it inlines a coroutine's ramp into its caller: a false positive (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "backend_methods.h"
#include "logger.h"
#include "v2/entitlement.h"

namespace tarvex::agent_server::v2::redfish_ingestion {

// One key per agent id, shared by both Redfish handlers, so a computer system report and an
// interfaces report for the same agent also wait for each other.
std::string lock_key(std::string_view agent_id) { return "tarvex:lock:redfish:" + std::string(agent_id); }

boost::asio::awaitable<StatusOr<redis::Lock>> lock_agent(std::shared_ptr<redis::Pool> pool, std::string agent_id) {
  // Without a pool there is nothing to lock on, so the call fails with UNAVAILABLE before any
  // store call.
  if (!pool) co_return grpc::Status(grpc::StatusCode::UNAVAILABLE, "No Redis connection pool for locks");
  co_return co_await redis::Lock::acquire(*pool, lock_key(agent_id), kLockTtl, kLockMaxWait);
}

boost::asio::awaitable<StatusOr<std::optional<store::v1::Device>>> find_agent_device(
    std::shared_ptr<grpc::Channel> store_channel, std::string agent_id, std::optional<std::string> current_user_id,
    std::string_view log_target) {
  store::v1::FindDevicesRequest find;
  find.mutable_filter()->set_agent_id(agent_id);
  // Filtered by agent id only; when the store lists several devices, the first is taken below and
  // the rest are ignored.
  auto found = co_await backend::call(store_channel, backend::store::kFindDevices, std::move(find));
  if (!found.ok()) co_return std::move(found).take_status();
  if (found->devices().empty()) {
    logging::warn(log_target, "No matching device found", {{"agent_id", agent_id}});
    // With a user, an unknown agent gets the same code and message as a device the user may not
    // touch.
    if (current_user_id) co_return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kNotEntitled));
    co_return std::optional<store::v1::Device>();
  }
  store::v1::Device device = std::move(*found->mutable_devices(0));
  if (current_user_id) {
    // Entitlement is checked against the found device, and a refusal goes back unchanged.
    auto entitled = co_await check_entitlement(std::move(store_channel), device, std::move(*current_user_id));
    if (!entitled.ok()) co_return entitled;
  }
  co_return std::optional<store::v1::Device>(std::move(device));
}

boost::asio::awaitable<grpc::Status> update_device(std::shared_ptr<grpc::Channel> store_channel,
                                                   store::v1::Device device) {
  store::v1::UpdateDeviceRequest update;
  *update.mutable_device() = std::move(device);
  auto updated = co_await backend::call(std::move(store_channel), backend::store::kUpdateDevice, std::move(update));
  // On success the store's response body is dropped; the handlers need only the status.
  co_return updated.ok() ? grpc::Status::OK : std::move(updated).take_status();
}

}  // namespace tarvex::agent_server::v2::redfish_ingestion
