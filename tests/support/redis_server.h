// A real redis-server on a free loopback port, started and stopped by tests of the Redis client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace tarvex::testing {

class RedisServer {
 public:
  // With a password, the server requires AUTH (requirepass).
  explicit RedisServer(std::optional<std::string> password = std::nullopt);
  ~RedisServer();  // stops the server
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it accepts connections; after stop(), starts it again on
  // the same port. False when it did not come up (log() tells why).
  bool start();
  // Stops the server (SIGTERM) and waits for its exit; its clients see their connections close.
  void stop();
  bool restart() {
    stop();
    return start();
  }

  int port() const { return port_; }
  // redis://[:password@]127.0.0.1:<port>/<database>
  std::string url(int database = 0) const;
  // What the last server process wrote.
  std::string log() const { return log_; }

 private:
  bool start_on(int port);

  std::optional<std::string> password_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string log_;
};

}  // namespace tarvex::testing
