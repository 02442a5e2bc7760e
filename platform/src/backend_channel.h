// Channels to the backend services: URL parsing, TLS settings from the system trust store, and
// an eager connection so that start-up fails on a backend that cannot be reached.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "status_or.h"

namespace tarvex {

inline constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

struct BackendUrl {
  bool tls = false;      // https
  std::string host;      // without brackets for IPv6
  int port = 0;
  std::string target;    // host:port as gRPC dials it
};

// http and https URLs with a host; the port defaults to the scheme's.
StatusOr<BackendUrl> parse_backend_url(std::string_view url);

// The TLS client settings, one value for both backends. The certificates are loaded when the
// settings are applied to a channel, as the trust store may change between start-ups.
struct TlsSettings {
  std::string trust_store_path = kSystemTrustStore;
};

// Builds the channel for `url` (plain text for http, TLS checked against the trust store for
// https). Fails when the trust store holds no certificate, whatever the scheme.
StatusOr<std::shared_ptr<grpc::Channel>> make_backend_channel(const BackendUrl& url, const TlsSettings& tls);

// Connects now and waits until the channel is ready or has failed to connect.
grpc::Status connect_now(grpc::Channel& channel, const BackendUrl& url,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tarvex
