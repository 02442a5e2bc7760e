// Stores an agent's Redfish computer system and brings the device record up to date with it.
#include "v2/handle_latest_redfish_computer_system.h"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

// g++ 12 reports coroutine frames freed by the frame's own operator delete as mismatched once
// it inlines a coroutine's ramp into its caller: a false positive (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "agent_to_store/redfish_computer_system.h"
#include "backend_methods.h"
#include "v2/redfish_ingestion.h"

namespace tarvex::agent_server::v2::handle_latest_redfish_computer_system {
namespace {

constexpr std::string_view kLogTarget = "tarvex_agent_server_new::v2::handle_latest_redfish_computer_system";

boost::asio::awaitable<grpc::Status> store_computer_system(std::shared_ptr<grpc::Channel> store_channel,
                                                           std::string agent_id,
                                                           agent::v2::RedfishComputerSystem computer_system,
                                                           std::optional<std::string> current_user_id) {
  auto found = co_await redfish_ingestion::find_agent_device(store_channel, std::move(agent_id),
                                                             std::move(current_user_id), kLogTarget);
  if (!found.ok()) co_return std::move(found).take_status();
  if (!*found) co_return grpc::Status::OK;
  store::v1::Device device = std::move(**found);
  const bool changed = apply_computer_system(computer_system, &device);

  store::v1::UpsertRedfishComputerSystemRequest upsert;
  upsert.set_id(device.id());
  *upsert.mutable_redfish_computer_system() =
      proto::agent_to_store::convert_redfish_computer_system(std::move(computer_system));
  auto upserted =
      co_await backend::call(store_channel, backend::store::kUpsertRedfishComputerSystem, std::move(upsert));
  if (!upserted.ok()) co_return std::move(upserted).take_status();

  if (!changed) co_return grpc::Status::OK;
  auto update = redfish_ingestion::update_device(std::move(store_channel), std::move(device));
  auto updated = co_await std::move(update);
  co_return updated;
}

}  // namespace

bool apply_computer_system(const agent::v2::RedfishComputerSystem& computer_system, store::v1::Device* device) {
  bool changed = false;
  if (computer_system.has_host_name() && device->name().empty()) {
    device->set_name(computer_system.host_name());
    changed = true;
  }
  // An absent device value counts as the empty string, so an empty report changes nothing.
  if (computer_system.has_manufacturer() && computer_system.manufacturer() != device->manufacturer()) {
    device->set_manufacturer(computer_system.manufacturer());
    changed = true;
  }
  if (computer_system.has_model() && computer_system.model() != device->model()) {
    device->set_model(computer_system.model());
    changed = true;
  }
  if (computer_system.has_uuid() && computer_system.uuid() != device->uuid()) {
    device->set_uuid(computer_system.uuid());
    changed = true;
  }
  return changed;
}

boost::asio::awaitable<grpc::Status> handle(std::shared_ptr<grpc::Channel> store_channel,
                                            std::shared_ptr<redis::Pool> redis_pool, std::string agent_id,
                                            agent::v2::RedfishComputerSystem computer_system,
                                            std::optional<std::string> current_user_id) {
  auto lock = co_await redfish_ingestion::lock_agent(redis_pool, agent_id);
  if (!lock.ok()) co_return std::move(lock).take_status();
  auto status = co_await store_computer_system(std::move(store_channel), std::move(agent_id),
                                               std::move(computer_system), std::move(current_user_id));
  // A release that fails leaves the lock to expire; the work is done either way.
  (void)co_await lock->release();
  co_return status;
}

}  // namespace tarvex::agent_server::v2::handle_latest_redfish_computer_system
