// A real redis-server for tests.
#include "redis_server.h"

#include <signal.h>

#include <chrono>
#include <exception>
#include <vector>

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedisServer = "/usr/bin/redis-server";
constexpr const char* kReadyLine = "Ready to accept connections";
// A port picked by free_port() can be taken by someone else before the server binds it.
constexpr int kPortAttempts = 5;

}  // namespace

RedisServer::RedisServer(std::optional<std::string> password) : password_(std::move(password)) {}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::start() {
  if (process_) return true;
  if (port_ != 0) return start_on(port_);
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (start_on(free_port())) return true;
  }
  return false;
}

bool RedisServer::start_on(int port) {
  // The log goes to standard error, where ChildProcess lets us wait for a line; nothing is
  // written to disk.
  std::vector<std::string> args{"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                                "--appendonly", "no", "--logfile", "/dev/stderr"};
  if (password_) {
    args.push_back("--requirepass");
    args.push_back(*password_);
  }
  try {
    process_ = std::make_unique<ChildProcess>(kRedisServer, std::move(args), std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    log_ = e.what();
    return false;
  }
  bool ready = process_->wait_for_stderr(kReadyLine, 10s);
  log_ = process_->stderr_text();
  if (!ready) {
    process_.reset();  // kills it
    return false;
  }
  port_ = port;
  return true;
}

void RedisServer::stop() {
  if (!process_) return;
  process_->kill(SIGTERM);
  if (!process_->wait_exit(10s)) process_->kill(SIGKILL);
  log_ = process_->stderr_text();
  process_.reset();
}

std::string RedisServer::url(int database) const {
  std::string credentials = password_ ? ":" + *password_ + "@" : "";
  return "redis://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(database);
}

}  // namespace tarvex::testing
