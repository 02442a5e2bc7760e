// Channels to the Agent service on which every call carries the user the front end would name.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

namespace tarvex::agent_sim {

// The metadata key the server reads the calling user from (the front end's currentUserID).
inline constexpr const char* kUserMetadataKey = "currentuserid";

// Longest a unary call or a file download may take before it counts as failed; the tunnel has
// no limit of its own.
inline constexpr std::chrono::seconds kCallTimeout{30};

// A plain-text channel to `target` (host:port) whose calls all send `user` in the metadata.
// Channels made by separate calls use separate connections, as separate agents would.
std::shared_ptr<grpc::Channel> make_agent_channel(const std::string& target, const std::string& user);

}  // namespace tarvex::agent_sim
