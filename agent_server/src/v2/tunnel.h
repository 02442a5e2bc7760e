// Tunnel: one long-lived stream per agent, with heartbeats, device binding, the device's outbox
// forwarded from Redis and the agent's answers stored in its inbox.
#pragma once

#include <chrono>
#include <memory>

#include "grpc_bridge.h"
#include "v2/mod.h"

namespace tarvex::agent_server::v2::tunnel {

// The time constants keep their production values; tests shorten them.
struct Timing {
  std::chrono::milliseconds heartbeat_interval{5000};
  std::chrono::seconds answer_ttl{60};
};

// Runs one Tunnel call to its end. `user_id` is the caller's currentUserID, if any: only an
// entitled caller may bind to a device.
boost::asio::awaitable<grpc::Status> handle(std::shared_ptr<const AgentGrpcServerV2> server,
                                            bridge::ServerStream stream, std::optional<std::string> user_id,
                                            Timing timing = {});

}  // namespace tarvex::agent_server::v2::tunnel
