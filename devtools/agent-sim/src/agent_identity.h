// Who a simulated agent is: everything derived from the id prefix and the agent's index, so a
// rerun (or a restarted simulator) presents the same agents and the server re-finds their devices.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tarvex/agent/v2/startup_ops.pb.h"

namespace tarvex::agent_sim {

struct AgentIdentity {
  std::string agent_id;                  // "<prefix>-<index>"
  std::string hostname;                  // same as the agent id
  std::array<std::string, 2> macs;       // eth0, eth1: locally administered, unique per index
  std::array<std::string, 2> ipv4;       // eth0, eth1
  std::string uuid;                      // of the simulated computer system
  std::string serial_number;
};

// Distinct indexes give distinct MAC addresses (up to 2^24 agents per prefix); the same prefix and
// index always give the same identity.
AgentIdentity make_identity(const std::string& prefix, std::uint32_t index);

// What the agent says about itself when it starts.
agent::v2::StartupRequest make_startup_request(const AgentIdentity& identity);

}  // namespace tarvex::agent_sim
