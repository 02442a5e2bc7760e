// Stores an agent's Redfish Ethernet interfaces and copies their IPv4 and IPv6 addresses into the
// device record, keyed by UEFI device path; used by the tunnel for the agent's answers.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "redis.h"
#include "tarvex/agent/v2/redfish_ethernet_interface.pb.h"
#include "tarvex/store/v1/device.pb.h"

namespace tarvex::agent_server::v2::handle_latest_redfish_ethernet_interfaces {

using Interfaces = google::protobuf::RepeatedPtrField<agent::v2::RedfishEthernetInterface>;

// Under the agent's Redis lock: finds the agent's device, upserts every interface converted and
// updates the device when an address map entry was replaced. No device for the agent: a Warn
// line and success (with a user: PERMISSION_DENIED).
boost::asio::awaitable<grpc::Status> handle(std::shared_ptr<grpc::Channel> store_channel,
                                            std::shared_ptr<redis::Pool> redis_pool, std::string agent_id,
                                            Interfaces interfaces,
                                            std::optional<std::string> current_user_id = std::nullopt);

// Writes each present address of the interfaces that have a UEFI device path into the device's
// address maps, in list order, so the last one stays. Says whether any step replaced a value,
// even one that a later step put back.
bool apply_interface_addresses(const Interfaces& interfaces, store::v1::Device* device);

}  // namespace tarvex::agent_server::v2::handle_latest_redfish_ethernet_interfaces
