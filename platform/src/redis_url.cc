// Parsing of the Redis URL.
#include "redis_url.h"

#include <charconv>

namespace tarvex {
namespace {

// Wraps a reason as an INVALID_ARGUMENT status, the only failure code the parser returns.
grpc::Status invalid(std::string_view why) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::string(why)};
}

// Accepts the text only when all of it is one base-10 number within [min, max]: "6380" gives 6380,
// while "", "80x" (characters left over), "70000" for a port (above max) and numbers too large for
// int all return false and leave *out unchanged.
bool parse_int(std::string_view text, int min, int max, int* out) {
  if (text.empty()) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
  *out = value;
  return true;
}

// Decodes %XX escapes of user information.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int value = 0;
    // A '%' needs two more characters after it, so a "%4" at the end fails instead of reading past
    // the text.
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the two hex digits just consumed; "a%40b" decodes to "a@b".
    i += 2;
  }
  return out;
}

}  // namespace

std::string url_without_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // The last '@' before the path ends the user information; an '@' only after the path, or none at
  // all, leaves the URL as it is.
  auto at = url.rfind('@', authority_end - 1);
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  auto colon = url.find(':', authority_start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon));
  out.append(url.substr(at));
  return out;
}

StatusOr<RedisClient> parse_redis_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return invalid("redis URL has no scheme");
  auto scheme = url.substr(0, scheme_end);
  if (scheme == "rediss") return invalid("can't connect with TLS, the feature is not enabled");
  if (scheme != "redis") return invalid("URL provided is not a redis URL");

  RedisClient client;
  auto rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_start);
  auto path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

  // Splitting at the last '@' and then at the first ':' lets an unescaped '@' or ':' remain inside
  // the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return invalid("invalid user in redis URL");
    if (!user->empty()) client.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return invalid("invalid password in redis URL");
      client.password = std::move(*password);
    }
  }

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("invalid IPv6 host in redis URL");
    // The brackets are dropped from the host: "[::1]:6380" gives host "::1" and port "6380".
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid port in redis URL");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid("Missing hostname in redis URL");
  client.host = std::string(host);
  if (!port.empty() && !parse_int(port, 0, 65535, &client.port)) return invalid("invalid port in redis URL");

  if (auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
  // The path keeps its leading '/', so "/" or no path leaves database 0, and "/3" selects database
  // 3.
  if (path.size() > 1 && !parse_int(path.substr(1), 0, 1 << 30, &client.database)) {
    return invalid("Invalid database number");
  }
  client.display_url = url_without_password(url);
  return client;
}

}  // namespace tarvex
