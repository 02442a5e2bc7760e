// Backend channels: URL, TLS and eager connection.
#include "backend_channel.h"

#include <fmt/format.h>
#include <grpcpp/security/credentials.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tarvex {
namespace {

grpc::Status invalid_uri(std::string_view url, std::string_view why) {
  return {grpc::StatusCode::INVALID_ARGUMENT, fmt::format("invalid URI {:?}: {}", std::string(url), why)};
}

// A missing or unreadable file leaves the content empty, so it fails the same marker check as a
// file without certificates: both give FAILED_PRECONDITION naming the path.
StatusOr<std::string> load_certificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  if (in) content << in.rdbuf();
  std::string pem = content.str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        fmt::format("no CA certificates found in the system trust store ({})", path));
  }
  return pem;
}

}  // namespace

StatusOr<BackendUrl> parse_backend_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return invalid_uri(url, "no scheme");
  auto scheme = url.substr(0, scheme_end);
  BackendUrl out;
  if (scheme == "https") {
    out.tls = true;
    out.port = 443;
  } else if (scheme == "http") {
    out.port = 80;
  } else {
    return invalid_uri(url, "the scheme must be http or https");
  }
  auto rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'; if none is present, the rest of the URL is
  // the authority.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Splits on the last '@', so all user info is dropped even when it contains '@' itself.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Inside brackets, colons belong to the IPv6 address; after ']' only ":port" or nothing is
  // accepted.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid_uri(url, "unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid_uri(url, "invalid port");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Rejects spaces, '%' and control characters; an empty host passes here and is refused only by
  // make_backend_channel.
  for (char c : host) {
    if (c == ' ' || c == '%' || static_cast<unsigned char>(c) < 0x21) return invalid_uri(url, "invalid host");
  }
  if (!port.empty()) {
    int value = -1;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must parse: "80x" fails the end check, "+80" fails from_chars, and "-1"
    // parses but fails the range check.
    if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
      return invalid_uri(url, "invalid port");
    }
    out.port = value;
  }
  out.host = std::string(host);
  // A host that contains ':' can only be an IPv6 address here, so it is bracketed again for gRPC's
  // host:port form.
  out.target = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, out.port)
                                                       : fmt::format("{}:{}", host, out.port);
  return out;
}

// The trust store is read before the scheme is looked at, so an http backend also fails when the
// store holds no certificate.
StatusOr<std::shared_ptr<grpc::Channel>> make_backend_channel(const BackendUrl& url, const TlsSettings& tls) {
  auto certificates = load_certificates(tls.trust_store_path);
  if (!certificates.ok()) return std::move(certificates).take_status();
  if (url.host.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the backend URL has no host");
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (url.tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*certificates);
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // Service resumes within a few seconds of a backend coming back.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 250);
  // The backoff starts at 250 ms and is capped at 2 s.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 250);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // Calls are never retried: a backend's failure reaches the caller as it is.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return grpc::CreateCustomChannel(url.target, credentials, args);
}

// The deadline is fixed once, so the timeout covers all state changes together; GetState(true)
// each round restarts a connection attempt from IDLE.
grpc::Status connect_now(grpc::Channel& channel, const BackendUrl& url, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::system_clock::now() + timeout;
  auto state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // A transient failure ends the wait at once rather than waiting for gRPC's next reconnection
    // attempt within the timeout.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return {grpc::StatusCode::UNAVAILABLE, fmt::format("failed to connect to {}: connection refused or handshake failed", url.target)};
    }
    // WaitForStateChange returns false only when the deadline passes with the state unchanged.
    if (!channel.WaitForStateChange(state, deadline)) {
      return {grpc::StatusCode::UNAVAILABLE, fmt::format("failed to connect to {}: timed out", url.target)};
    }
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return grpc::Status::OK;
}

}  // namespace tarvex
