// The devstore's two listeners: Store and Reconfig, each on its own port, over one database.
//
//   auto server = DevStoreServer::start(database, {.store_port = 0, .reconfig_port = 0});
//   if (server.ok()) connect_to((*server)->store_port());
#pragma once

#include <grpcpp/server.h>

#include <cstddef>
#include <memory>
#include <string>

#include "reconfig_service.h"
#include "status_or.h"
#include "store_database.h"
#include "store_service.h"

namespace tarvex::devstore {

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  int store_port = 3001;     // 0: any free port, read back with store_port()
  int reconfig_port = 3003;  // 0: as above
  std::size_t chunk_size = 65536;
};

class DevStoreServer {
 public:
  // A port that cannot be bound: UNAVAILABLE naming the address.
  static StatusOr<std::unique_ptr<DevStoreServer>> start(std::shared_ptr<StoreDatabase> database,
                                                         const ServerOptions& options);
  ~DevStoreServer();  // shuts down when not done yet
  DevStoreServer(const DevStoreServer&) = delete;
  DevStoreServer& operator=(const DevStoreServer&) = delete;

  int store_port() const { return store_port_; }
  int reconfig_port() const { return reconfig_port_; }
  std::string store_address() const;
  std::string reconfig_address() const;

  // Stops accepting calls and cancels those still running after a short grace period.
  void shutdown();

 private:
  DevStoreServer(std::shared_ptr<StoreDatabase> database, const ServerOptions& options);

  std::string listen_address_;
  StoreService store_service_;
  ReconfigService reconfig_service_;
  std::unique_ptr<grpc::Server> store_server_;
  std::unique_ptr<grpc::Server> reconfig_server_;
  int store_port_ = 0;
  int reconfig_port_ = 0;
};

}  // namespace tarvex::devstore
