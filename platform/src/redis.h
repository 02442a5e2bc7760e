// Redis over Asio sockets: a pool of persistent command connections, a lock, and subscriptions.
//
// hiredis is used only for the protocol (formatting commands, parsing replies); connecting,
// reading and writing are Asio operations, so no call blocks a runtime thread. Every awaitable
// here returns its failure as a status, cancellation included (CANCELLED), and does not throw
// (Asio itself still throws at the co_await of a caller that was cancelled before it, as for
// any awaitable). Error texts name the host and port, never the password.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis_url.h"
#include "status_or.h"

namespace tarvex::redis {

// Bounds opening a connection (resolve, connect, AUTH, SELECT) and each command's round trip,
// so that an unreachable or stalled Redis gives UNAVAILABLE instead of a hang.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
inline constexpr std::size_t kDefaultMaxConnections = 8;
inline constexpr std::chrono::milliseconds kLockRetryPause{50};

// One reply, copied out of hiredis's reply object.
struct Reply {
  enum class Type { Nil, Integer, String, Status, Error, Array };
  Type type = Type::Nil;
  std::int64_t integer = 0;
  std::string text;  // String, Status and Error: the bytes as received
  std::vector<Reply> elements;
};

class Connection;  // one socket speaking the protocol; defined in redis.cc

// Persistent command connections shared by every coroutine of the process. Connections are
// opened on demand up to `max_connections`; a caller waits while all are busy. A connection
// runs one command at a time, and goes back to the idle list only after a complete exchange:
// one that failed, timed out or was cancelled halfway is closed, never reused. AUTH and SELECT
// follow the client description on every new connection. Safe to use from any thread or
// strand; it must outlive the commands running on it.
class Pool {
 public:
  Pool(boost::asio::any_io_executor executor, RedisClient client,
       std::size_t max_connections = kDefaultMaxConnections,
       std::chrono::milliseconds timeout = kDefaultTimeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Any command, arguments binary-safe. Connecting or I/O failures and timeouts: UNAVAILABLE;
  // an error reply (AUTH and SELECT included) or a malformed reply: INTERNAL with its text.
  boost::asio::awaitable<StatusOr<Reply>> command(std::vector<std::string> args);

  // SET key value EX ttl.
  boost::asio::awaitable<grpc::Status> set_ex(std::string key, std::string value, std::chrono::seconds ttl);
  // PUBLISH: the number of subscribers that received the message.
  boost::asio::awaitable<StatusOr<std::int64_t>> publish(std::string channel, std::string message);
  // GETDEL: the value, or nullopt when the key does not exist.
  boost::asio::awaitable<StatusOr<std::optional<std::string>>> getdel(std::string key);
  // SET key token NX PX ttl: true when the key was free and is now ours.
  boost::asio::awaitable<StatusOr<bool>> set_nx_px(std::string key, std::string token,
                                                   std::chrono::milliseconds ttl);
  // Deletes key only while it still holds token, atomically: true when it was deleted.
  boost::asio::awaitable<StatusOr<bool>> delete_if_equals(std::string key, std::string token);

 private:
  class Lease;
  struct State;
  std::unique_ptr<State> state_;
};

// A lock in Redis under `key`, held with a random token and expiring after its ttl, so that a
// crashed holder blocks others only until then. Only the holder's release deletes it.
class Lock {
 public:
  // Tries SET NX PX, pausing `pause` between tries, until `max_wait` has passed. Held by
  // another for that long, or Redis failing: UNAVAILABLE. Cancelled: CANCELLED.
  static boost::asio::awaitable<StatusOr<Lock>> acquire(Pool& pool, std::string key,
                                                        std::chrono::milliseconds ttl,
                                                        std::chrono::milliseconds max_wait,
                                                        std::chrono::milliseconds pause = kLockRetryPause);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  // Not released on destruction (a destructor cannot await): an unreleased lock expires.
  ~Lock() = default;

  // Deletes the lock if it still holds this holder's token (it may have expired and been taken
  // by another since). Afterwards this object holds nothing; a second call does nothing.
  boost::asio::awaitable<grpc::Status> release();

  const std::string& key() const { return key_; }

 private:
  Lock(Pool* pool, std::string key, std::string token);
  static boost::asio::awaitable<StatusOr<Lock>> try_until(Pool* pool, std::string key, std::chrono::milliseconds ttl,
                                                          std::chrono::milliseconds max_wait,
                                                          std::chrono::milliseconds pause);

  Pool* pool_;
  std::string key_;
  std::string token_;
};

// A dedicated connection subscribed to one channel. next() is awaited by one coroutine at a
// time; close() may be called from any thread. The object must outlive a pending next().
class Subscriber {
 public:
  // Connects (AUTH and SELECT as for the pool) and subscribes; returns once Redis confirmed.
  // The socket lives on `executor`; failures are reported as for Pool::command.
  static boost::asio::awaitable<StatusOr<Subscriber>> subscribe(boost::asio::any_io_executor executor,
                                                                RedisClient client, std::string channel,
                                                                std::chrono::milliseconds timeout = kDefaultTimeout);

  Subscriber(Subscriber&&) noexcept;
  Subscriber& operator=(Subscriber&&) noexcept;
  ~Subscriber();

  // The next message's payload, in publishing order. UNAVAILABLE when the connection breaks,
  // CANCELLED after close() or when the awaiting operation is cancelled; a cancelled wait
  // loses nothing, and a later next() still returns the following message.
  boost::asio::awaitable<StatusOr<std::string>> next();

  // Shuts the socket down: Redis drops the subscription at once and a pending next() ends.
  void close();

  const std::string& channel() const { return channel_; }

 private:
  struct Impl;
  Subscriber(std::unique_ptr<Impl> impl, std::string channel);
  static boost::asio::awaitable<StatusOr<Subscriber>> open(boost::asio::any_io_executor executor, RedisClient client,
                                                           std::string channel, std::chrono::milliseconds timeout);
  static boost::asio::awaitable<StatusOr<std::string>> read_message(Impl* impl);

  std::unique_ptr<Impl> impl_;
  std::string channel_;
};

}  // namespace tarvex::redis
