// Stores an agent's Redfish Ethernet interfaces and brings the device's address maps up to date.
#include "v2/handle_latest_redfish_ethernet_interfaces.h"

// g++ 12 reports coroutine frames freed by the frame's own operator delete as mismatched once
// it inlines a coroutine's ramp into its caller: a false positive (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

#include <utility>

#include "agent_to_store/redfish_ethernet_interface.h"
#include "backend_methods.h"
#include "v2/redfish_ingestion.h"

namespace tarvex::agent_server::v2::handle_latest_redfish_ethernet_interfaces {
namespace {

// Handed to find_agent_device so that its Warn line for an unknown agent carries this handler's
// name; the inventory test matches this exact string.
constexpr std::string_view kLogTarget = "tarvex_agent_server_new::v2::handle_latest_redfish_ethernet_interfaces";

// Works for both the IPv4 and the IPv6 repeated fields, whose entries both offer has_address and
// address. Every present address is written under the same key `path`, so for a1, unset, a2 the
// map ends with a2, and the result is true once any write put in a value that differed from, or
// was missing in, the map.
template <typename Addresses>
bool put_addresses(const std::string& path, const Addresses& addresses,
                   google::protobuf::Map<std::string, std::string>* by_interface) {
  bool changed = false;
  for (const auto& address : addresses) {
    // An entry without an address leaves the map alone, so a list made only of such entries
    // changes nothing.
    if (!address.has_address()) continue;
    auto entry = by_interface->find(path);
    // Skipping an equal value keeps `changed` false when the report repeats what the device
    // already holds.
    if (entry != by_interface->end() && entry->second == address.address()) continue;
    (*by_interface)[path] = address.address();
    changed = true;
  }
  return changed;
}

boost::asio::awaitable<grpc::Status> store_interfaces(std::shared_ptr<grpc::Channel> store_channel,
                                                      std::string agent_id, Interfaces interfaces,
                                                      std::optional<std::string> current_user_id) {
  auto found = co_await redfish_ingestion::find_agent_device(store_channel, std::move(agent_id),
                                                             std::move(current_user_id), kLogTarget);
  if (!found.ok()) co_return std::move(found).take_status();
  // No device and no user: success, with nothing upserted and nothing updated.
  if (!*found) co_return grpc::Status::OK;
  store::v1::Device device = std::move(**found);
  // The addresses are applied here, while `interfaces` is still whole, because the conversion loop
  // below moves each interface out.
  const bool changed = apply_interface_addresses(interfaces, &device);

  store::v1::UpsertRedfishEthernetInterfacesRequest upsert;
  upsert.set_id(device.id());
  auto* converted = upsert.mutable_redfish_ethernet_interfaces();
  // Every interface is converted, pathless ones included, so the upsert keeps the report's count
  // and order.
  converted->Reserve(interfaces.size());
  for (auto& interface : interfaces) {
    *converted->Add() = proto::agent_to_store::convert_redfish_ethernet_interface(std::move(interface));
  }
  auto upserted =
      co_await backend::call(store_channel, backend::store::kUpsertRedfishEthernetInterfaces, std::move(upsert));
  // A failed upsert returns before the device update, so the device never takes changes from a
  // report the store did not keep.
  if (!upserted.ok()) co_return std::move(upserted).take_status();

  // UpdateDevice is sent only after a successful upsert and only when an address map entry was
  // replaced.
  if (!changed) co_return grpc::Status::OK;
  auto update = redfish_ingestion::update_device(std::move(store_channel), std::move(device));
  auto updated = co_await std::move(update);
  co_return updated;
}

}  // namespace

bool apply_interface_addresses(const Interfaces& interfaces, store::v1::Device* device) {
  bool changed = false;
  for (const auto& interface : interfaces) {
    // Without a UEFI device path there is no map key, so the interface adds no address; it is
    // still upserted.
    if (!interface.has_uefi_device_path()) continue;
    const auto& path = interface.uefi_device_path();
    // `|=` rather than `||` so that the IPv6 map is still written after the IPv4 map has changed.
    changed |= put_addresses(path, interface.ipv4_addresses(), device->mutable_ipv4_addr_by_interface());
    changed |= put_addresses(path, interface.ipv6_addresses(), device->mutable_ipv6_addr_by_interface());
  }
  return changed;
}

boost::asio::awaitable<grpc::Status> handle(std::shared_ptr<grpc::Channel> store_channel,
                                            std::shared_ptr<redis::Pool> redis_pool, std::string agent_id,
                                            Interfaces interfaces, std::optional<std::string> current_user_id) {
  // Taken before the device is read, so two reports for one agent cannot both read the same device
  // and overwrite each other's address changes.
  auto lock = co_await redfish_ingestion::lock_agent(redis_pool, agent_id);
  if (!lock.ok()) co_return std::move(lock).take_status();
  auto status = co_await store_interfaces(std::move(store_channel), std::move(agent_id), std::move(interfaces),
                                          std::move(current_user_id));
  // A release that fails leaves the lock to expire; the work is done either way.
  (void)co_await lock->release();
  // The result of the store work is returned, never the result of the release.
  co_return status;
}

}  // namespace tarvex::agent_server::v2::handle_latest_redfish_ethernet_interfaces
