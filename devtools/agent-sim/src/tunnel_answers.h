// How a simulated agent answers what the server sends down its tunnel, and the inventory and
// metrics it reports: pure functions of the agent's identity and the request.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "agent_identity.h"
#include "tarvex/agent/v2/metrics.pb.h"
#include "tarvex/agent/v2/redfish_computer_system.pb.h"
#include "tarvex/agent/v2/redfish_ethernet_interface.pb.h"
#include "tarvex/agent/v2/tunnel.pb.h"

namespace tarvex::agent_sim {

agent::v2::RedfishComputerSystem make_computer_system(const AgentIdentity& identity);
// Two physical interfaces with UEFI device paths, MAC and IPv4 addresses.
google::protobuf::RepeatedPtrField<agent::v2::RedfishEthernetInterface> make_ethernet_interfaces(
    const AgentIdentity& identity);

// A gauge, a counter and a histogram of plausible values at `now_ms` (milliseconds since the
// epoch). The counter and the histogram grow with time, so they never go backwards, even across
// a restart of the simulator.
google::protobuf::RepeatedPtrField<agent::v2::MetricFamily> make_metric_families(const AgentIdentity& identity,
                                                                                  std::int64_t now_ms,
                                                                                  std::mt19937_64& random);

// The answer to `request`, numbered `id` and naming the request's id in `response_to_id`;
// nullopt for a message that is not a request (a notice, an answer, nothing set). A request the
// simulator cannot carry out gets an UNIMPLEMENTED error answer.
std::optional<agent::v2::TunnelAgentToServer> answer(const agent::v2::TunnelServerToAgent& request,
                                                     const AgentIdentity& identity, std::uint64_t id,
                                                     std::int64_t now_ms, std::mt19937_64& random);

}  // namespace tarvex::agent_sim
