// The devstore's two listeners: Store and Reconfig, each on its own port, over one database.
#include "devstore_server.h"

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>

namespace tarvex::devstore {
namespace {

std::string host_port(const std::string& host, int port) {
  // An IPv6 literal needs brackets before the port.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::unique_ptr<grpc::Server> listen(grpc::Service* service, const std::string& address, int* port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), port);
  builder.RegisterService(service);
  // The agent server may pass on a 4 MiB agent request with labels added; gRPC's default limit is 4 MiB.
  builder.SetMaxReceiveMessageSize(16 << 20);
  return builder.BuildAndStart();
}

}  // namespace

DevStoreServer::DevStoreServer(std::shared_ptr<StoreDatabase> database, const ServerOptions& options)
    : listen_address_(options.listen_address),
      store_service_(database, options.chunk_size),
      reconfig_service_(database) {}

StatusOr<std::unique_ptr<DevStoreServer>> DevStoreServer::start(std::shared_ptr<StoreDatabase> database,
                                                                const ServerOptions& options) {
  std::unique_ptr<DevStoreServer> server(new DevStoreServer(std::move(database), options));
  const std::string store_address = host_port(options.listen_address, options.store_port);
  server->store_server_ = listen(&server->store_service_, store_address, &server->store_port_);
  if (!server->store_server_ || server->store_port_ == 0) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, fmt::format("cannot listen on {} for Store", store_address));
  }
  const std::string reconfig_address = host_port(options.listen_address, options.reconfig_port);
  server->reconfig_server_ = listen(&server->reconfig_service_, reconfig_address, &server->reconfig_port_);
  if (!server->reconfig_server_ || server->reconfig_port_ == 0) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        fmt::format("cannot listen on {} for Reconfig", reconfig_address));
  }
  return server;
}

DevStoreServer::~DevStoreServer() { shutdown(); }

std::string DevStoreServer::store_address() const { return host_port(listen_address_, store_port_); }
std::string DevStoreServer::reconfig_address() const { return host_port(listen_address_, reconfig_port_); }

void DevStoreServer::shutdown() {
  // A download in progress would otherwise hold shutdown until the client reads it all.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
  for (auto* server : {store_server_.get(), reconfig_server_.get()}) {
    if (server != nullptr) server->Shutdown(deadline);
  }
  for (auto* server : {store_server_.get(), reconfig_server_.get()}) {
    if (server != nullptr) server->Wait();
  }
  store_server_.reset();
  reconfig_server_.reset();
}

}  // namespace tarvex::devstore
