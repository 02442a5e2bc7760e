// Constants of the server process.
#pragma once

#include <string_view>

namespace tarvex::agent_server::consts {

inline constexpr std::string_view kAppName = "tarvex-agent-server-new";
inline constexpr std::string_view kVersion = "2.2.7";
// Log target of start-up; handlers log under kLogTarget + "::v2::<module>".
inline constexpr std::string_view kLogTarget = "tarvex_agent_server_new";

inline constexpr std::string_view kDefaultStoreUrl = "http://127.0.0.1:3001";
inline constexpr std::string_view kDefaultReconfigUrl = "http://127.0.0.1:3003";
inline constexpr std::string_view kDefaultRedisUrl = "redis://127.0.0.1:6379";
inline constexpr std::string_view kDefaultPort = "3004";

}  // namespace tarvex::agent_server::consts
