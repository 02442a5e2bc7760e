// Redis names of the tunnel, shared with every component that reaches agents through Redis.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::agent_server::consts::redis {

inline constexpr std::string_view DEVICE_TUNNEL_OUTBOX = "d:tunnelOutbox";
inline constexpr std::string_view DEVICE_TUNNEL_INBOX_PREFIX = "d:tunnelInbox";

// d:tunnelOutbox:<device id>
inline std::string outbox_channel(std::string_view device_id) {
  std::string name(DEVICE_TUNNEL_OUTBOX);
  name += ':';
  name += device_id;
  return name;
}

// d:tunnelInbox:<device id>:<answered message id>
inline std::string inbox_key(std::string_view device_id, std::uint64_t message_id) {
  std::string key(DEVICE_TUNNEL_INBOX_PREFIX);
  key += ':';
  key += device_id;
  key += ':';
  key += std::to_string(message_id);
  return key;
}

}  // namespace tarvex::agent_server::consts::redis
