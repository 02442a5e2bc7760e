// The Redis client description: the parsed REDIS_URL. It opens no connection of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "status_or.h"

namespace tarvex {

struct RedisClient {
  std::string host;
  int port = 6379;
  int database = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The URL as given with the password left out; the only form that may be logged.
  std::string display_url;
};

// Accepts redis://[user[:password]@]host[:port][/database]. The rediss scheme is refused:
// this build has no TLS for Redis.
StatusOr<RedisClient> parse_redis_url(std::string_view url);

// Removes the password of a URL's user information ("scheme://user:pw@host" ->
// "scheme://user@host"); other URLs come back unchanged.
std::string url_without_password(std::string_view url);

}  // namespace tarvex
