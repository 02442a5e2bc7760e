// Redis connections on Asio sockets, with hiredis only formatting commands and parsing replies.
#include "redis.h"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>

namespace tarvex::redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Deletes key when it holds the token; one script, so no other client can take the key between
// the comparison and the deletion.
constexpr std::string_view kDeleteIfEqualsScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

grpc::Status cancelled() { return {grpc::StatusCode::CANCELLED, "Redis operation cancelled"}; }

grpc::Status unexpected_reply(std::string_view command) {
  return {grpc::StatusCode::INTERNAL, fmt::format("unexpected Redis reply to {}", command)};
}

grpc::Status failure_from(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return cancelled();
    return {grpc::StatusCode::INTERNAL, e.what()};
  } catch (const asio::multiple_exceptions& e) {
    return failure_from(e.first_exception());
  } catch (const std::exception& e) {
    return {grpc::StatusCode::INTERNAL, e.what()};
  } catch (...) {
    return {grpc::StatusCode::INTERNAL, "Redis operation failed"};
  }
}

// Every public awaitable runs its body through this. Asio resumes a cancelled coroutine with an
// exception at its next co_await; here that becomes a CANCELLED status, so no exception leaves
// this module, and objects held by the body (a pool lease) are released on the way out.
template <typename T>
asio::awaitable<T> guarded(asio::awaitable<T> operation) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    error = std::current_exception();
  }
  co_return T(failure_from(error));
}

// Races `operation` against a timer. The loser is cancelled and awaited, so when the timer
// wins the operation has already stopped touching its connection.
template <typename T>
asio::awaitable<T> within(asio::awaitable<T> operation, std::chrono::milliseconds timeout, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (std::move(operation) || timer.async_wait(use_tuple));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  // The timer also ends early when the caller is cancelled; that is not a timeout.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return T(cancelled());
  }
  co_return T(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                           fmt::format("{} within {} ms", what, timeout.count())));
}

Reply copy_reply(const redisReply& raw) {
  Reply reply;
  switch (raw.type) {
    case REDIS_REPLY_INTEGER:
      reply.type = Reply::Type::Integer;
      reply.integer = raw.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      reply.type = raw.type == REDIS_REPLY_STRING   ? Reply::Type::String
                   : raw.type == REDIS_REPLY_STATUS ? Reply::Type::Status
                                                    : Reply::Type::Error;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_ARRAY:
      reply.type = Reply::Type::Array;
      reply.elements.reserve(raw.elements);
      for (std::size_t i = 0; i < raw.elements; ++i) reply.elements.push_back(copy_reply(*raw.element[i]));
      break;
    default:
      reply.type = Reply::Type::Nil;
  }
  return reply;
}

struct FormattedCommand {
  std::unique_ptr<char, decltype(&redisFreeCommand)> bytes{nullptr, &redisFreeCommand};
  std::size_t size = 0;
};

StatusOr<FormattedCommand> format_command(const std::vector<std::string>& args) {
  if (args.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty Redis command");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* target = nullptr;
  int size = redisFormatCommandArgv(&target, static_cast<int>(args.size()), argv.data(), lengths.data());
  FormattedCommand command;
  command.bytes.reset(target);
  if (size < 0 || target == nullptr) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "could not format Redis command");
  }
  command.size = static_cast<std::size_t>(size);
  return command;
}

std::string random_token() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  auto high = engine();
  auto low = engine();
  return fmt::format("{:016x}{:016x}", high, low);
}

}  // namespace

// One socket speaking the protocol. Used by one coroutine at a time.
class Connection {
 public:
  Connection(asio::any_io_executor executor, std::string where)
      : socket_(std::move(executor)), where_(std::move(where)), reader_(redisReaderCreate(), &redisReaderFree) {}

  // Resolves the host, tries its addresses, then AUTH and SELECT as the description says.
  static asio::awaitable<StatusOr<std::unique_ptr<Connection>>> open(asio::any_io_executor executor,
                                                                     RedisClient client);

  // Sends one command and reads its whole reply. An error reply is a Reply, not a failure.
  asio::awaitable<StatusOr<Reply>> exchange(const std::vector<std::string>& args) {
    auto command = format_command(args);
    if (!command.ok()) co_return command.status();
    exchange_complete_ = false;
    auto [error, written] = co_await asio::async_write(
        socket_, asio::buffer(command->bytes.get(), command->size), use_tuple);
    if (error) co_return io_failure(error);
    auto reply = co_await read_reply();
    if (reply.ok()) exchange_complete_ = true;
    co_return reply;
  }

  // The next reply, reading from the socket as needed. Bytes already read stay buffered in the
  // parser when the read is cancelled, so a later call picks up where this one stopped.
  asio::awaitable<StatusOr<Reply>> read_reply() {
    if (reader_ == nullptr) co_return grpc::Status(grpc::StatusCode::INTERNAL, "out of memory for the Redis reader");
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) co_return protocol_error();
      if (raw != nullptr) {
        Reply reply = copy_reply(*static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        co_return reply;
      }
      // Wait for bytes, then take them into a buffer of the thread's: an idle connection (a
      // subscriber waiting for its channel, thousands of them) holds no read buffer of its own.
      auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
      if (waited) co_return io_failure(waited);
      thread_local std::array<char, 16 * 1024> buffer;
      boost::system::error_code error;
      const std::size_t n = socket_.read_some(asio::buffer(buffer), error);
      if (error == asio::error::would_block || error == asio::error::try_again) continue;
      if (error) co_return io_failure(error);
      if (redisReaderFeed(reader_.get(), buffer.data(), n) != REDIS_OK) co_return protocol_error();
    }
  }

  // Whether the connection may carry another command: its last exchange ran to the end, so
  // no part of an old reply is waiting to be read as the answer to the next command.
  bool reusable() const { return exchange_complete_; }

  // For an idle connection: false when Redis has closed it (a restart, an idle timeout) or
  // sent something unasked. A non-blocking peek, so it never waits.
  bool still_open() {
    char byte;
    boost::system::error_code error;
    socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
    return error == asio::error::would_block;
  }

  // Safe from any thread while a read is pending: the read ends with end-of-file and Redis
  // sees the connection close. The descriptor itself is closed by the destructor.
  void shutdown() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  const std::string& where() const { return where_; }

 private:
  grpc::Status io_failure(const boost::system::error_code& error) const {
    if (error == asio::error::operation_aborted) return cancelled();
    if (error == asio::error::eof) {
      return {grpc::StatusCode::UNAVAILABLE, fmt::format("Redis at {} closed the connection", where_)};
    }
    return {grpc::StatusCode::UNAVAILABLE, fmt::format("Redis at {}: {}", where_, error.message())};
  }

  grpc::Status protocol_error() const {
    return {grpc::StatusCode::INTERNAL, fmt::format("Redis protocol error from {}: {}", where_, reader_->errstr)};
  }

  // A command of the connection's setup; an error reply fails the setup.
  asio::awaitable<grpc::Status> set_up(std::vector<std::string> args, std::string_view what) {
    auto reply = co_await exchange(args);
    if (!reply.ok()) co_return std::move(reply).take_status();
    if (reply->type == Reply::Type::Error) {
      co_return grpc::Status(grpc::StatusCode::INTERNAL,
                             fmt::format("Redis {} at {} failed: {}", what, where_, reply->text));
    }
    co_return grpc::Status::OK;
  }

  tcp::socket socket_;
  std::string where_;  // host:port, for error texts
  std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader_;
  bool exchange_complete_ = true;
};

asio::awaitable<StatusOr<std::unique_ptr<Connection>>> Connection::open(asio::any_io_executor executor,
                                                                        RedisClient client) {
  auto where = fmt::format("{}:{}", client.host, client.port);
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(client.host, std::to_string(client.port), use_tuple);
  if (resolve_error == asio::error::operation_aborted) co_return cancelled();
  if (resolve_error) {
    co_return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                           fmt::format("Redis host {} not resolved: {}", client.host, resolve_error.message()));
  }
  auto connection = std::make_unique<Connection>(executor, std::move(where));
  auto [connect_error, endpoint] = co_await asio::async_connect(connection->socket_, endpoints, use_tuple);
  if (connect_error) co_return connection->io_failure(connect_error);
  boost::system::error_code ignored;
  connection->socket_.set_option(tcp::no_delay(true), ignored);
  // Only still_open()'s peek is synchronous; this makes it return at once.
  connection->socket_.non_blocking(true, ignored);

  if (client.password) {
    std::vector<std::string> auth{"AUTH"};
    if (client.user) auth.push_back(*client.user);
    auth.push_back(*client.password);
    if (auto status = co_await connection->set_up(std::move(auth), "AUTH"); !status.ok()) co_return status;
  }
  if (client.database != 0) {
    // Named, not a braced list: g++ 12 mishandles initializer lists inside co_await.
    std::vector<std::string> select{"SELECT", std::to_string(client.database)};
    auto status = co_await connection->set_up(select, "SELECT " + select[1]);
    if (!status.ok()) co_return status;
  }
  co_return connection;
}

// ---------------------------------------------------------------------------------------------
// Pool

// A permit in the channel is the right to hold one connection: a caller takes one before it
// uses an idle connection or opens a new one, and gives it back afterwards, so no more than
// max_connections exist and waiting callers are served in turn.
struct Pool::State {
  State(asio::any_io_executor io, RedisClient redis, std::size_t max_connections, std::chrono::milliseconds limit)
      : executor(std::move(io)), client(std::move(redis)), timeout(limit), permits(executor, max_connections) {
    for (std::size_t i = 0; i < max_connections; ++i) permits.try_send(boost::system::error_code());
  }

  asio::awaitable<StatusOr<Lease>> acquire();
  asio::awaitable<StatusOr<Reply>> run(std::vector<std::string> args);

  asio::any_io_executor executor;
  RedisClient client;
  std::chrono::milliseconds timeout;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> permits;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mu; most recently used last
};

// A permit and the connection it holds. On destruction (also when the holder's coroutine is
// cancelled or unwound), a connection that completed its exchange goes back to the idle list;
// any other is closed.
class Pool::Lease {
 public:
  explicit Lease(State* state) : state_(state) {}
  Lease(Lease&& other) noexcept
      : connection(std::move(other.connection)), state_(std::exchange(other.state_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (state_ == nullptr) return;
    if (connection && connection->reusable()) {
      std::lock_guard lock(state_->mu);
      state_->idle.push_back(std::move(connection));
    }
    connection.reset();
    state_->permits.try_send(boost::system::error_code());
  }

  std::unique_ptr<Connection> connection;

 private:
  State* state_;
};

asio::awaitable<StatusOr<Pool::Lease>> Pool::State::acquire() {
  auto [error] = co_await permits.async_receive(use_tuple);
  if (error) co_return cancelled();
  Lease lease(this);
  for (;;) {
    std::unique_ptr<Connection> candidate;
    {
      std::lock_guard lock(mu);
      if (idle.empty()) break;
      candidate = std::move(idle.back());
      idle.pop_back();
    }
    if (candidate->still_open()) {
      lease.connection = std::move(candidate);
      co_return std::move(lease);
    }
  }
  auto opened = co_await within(Connection::open(executor, client), timeout,
                                fmt::format("no connection to Redis at {}:{}", client.host, client.port));
  if (!opened.ok()) co_return std::move(opened).take_status();
  lease.connection = std::move(*opened);
  co_return std::move(lease);
}

asio::awaitable<StatusOr<Reply>> Pool::State::run(std::vector<std::string> args) {
  auto lease = co_await acquire();
  if (!lease.ok()) co_return std::move(lease).take_status();
  Connection& connection = *lease->connection;
  auto reply = co_await within(connection.exchange(args), timeout,
                               fmt::format("no answer from Redis at {}", connection.where()));
  if (reply.ok() && reply->type == Reply::Type::Error) {
    co_return grpc::Status(grpc::StatusCode::INTERNAL, reply->text);
  }
  co_return reply;
}

Pool::Pool(asio::any_io_executor executor, RedisClient client, std::size_t max_connections,
           std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>(std::move(executor), std::move(client), std::max<std::size_t>(1, max_connections),
                                     timeout)) {}

Pool::~Pool() = default;

asio::awaitable<StatusOr<Reply>> Pool::command(std::vector<std::string> args) {
  return guarded(state_->run(std::move(args)));
}

namespace {

asio::awaitable<grpc::Status> run_set_ex(Pool* pool, std::string key, std::string value, std::chrono::seconds ttl) {
  std::vector<std::string> command{"SET", std::move(key), std::move(value), "EX", std::to_string(ttl.count())};
  auto reply = co_await pool->command(std::move(command));
  if (!reply.ok()) co_return std::move(reply).take_status();
  if (reply->type != Reply::Type::Status) co_return unexpected_reply("SET");
  co_return grpc::Status::OK;
}

asio::awaitable<StatusOr<std::int64_t>> run_publish(Pool* pool, std::string channel, std::string message) {
  std::vector<std::string> command{"PUBLISH", std::move(channel), std::move(message)};
  auto reply = co_await pool->command(std::move(command));
  if (!reply.ok()) co_return std::move(reply).take_status();
  if (reply->type != Reply::Type::Integer) co_return unexpected_reply("PUBLISH");
  co_return reply->integer;
}

asio::awaitable<StatusOr<std::optional<std::string>>> run_getdel(Pool* pool, std::string key) {
  std::vector<std::string> command{"GETDEL", std::move(key)};
  auto reply = co_await pool->command(std::move(command));
  if (!reply.ok()) co_return std::move(reply).take_status();
  if (reply->type == Reply::Type::Nil) co_return std::optional<std::string>();
  if (reply->type != Reply::Type::String) co_return unexpected_reply("GETDEL");
  co_return std::optional<std::string>(std::move(reply->text));
}

asio::awaitable<StatusOr<bool>> run_set_nx_px(Pool* pool, std::string key, std::string token,
                                              std::chrono::milliseconds ttl) {
  std::vector<std::string> command{"SET", std::move(key), std::move(token), "NX", "PX", std::to_string(ttl.count())};
  auto reply = co_await pool->command(std::move(command));
  if (!reply.ok()) co_return std::move(reply).take_status();
  if (reply->type == Reply::Type::Nil) co_return false;
  if (reply->type != Reply::Type::Status) co_return unexpected_reply("SET NX");
  co_return true;
}

asio::awaitable<StatusOr<bool>> run_delete_if_equals(Pool* pool, std::string key, std::string token) {
  std::vector<std::string> command{"EVAL", std::string(kDeleteIfEqualsScript), "1", std::move(key), std::move(token)};
  auto reply = co_await pool->command(std::move(command));
  if (!reply.ok()) co_return std::move(reply).take_status();
  if (reply->type != Reply::Type::Integer) co_return unexpected_reply("EVAL");
  co_return reply->integer != 0;
}

// The release of a lock: a Lock with no pool has already been released.
asio::awaitable<grpc::Status> delete_held(Pool* pool, std::string key, std::string token) {
  if (pool == nullptr) co_return grpc::Status::OK;
  auto deleted = co_await pool->delete_if_equals(std::move(key), std::move(token));
  // Not deleted means it expired and may be someone else's now: nothing of ours to undo.
  co_return deleted.ok() ? grpc::Status::OK : std::move(deleted).take_status();
}

}  // namespace

asio::awaitable<grpc::Status> Pool::set_ex(std::string key, std::string value, std::chrono::seconds ttl) {
  return guarded(run_set_ex(this, std::move(key), std::move(value), ttl));
}

asio::awaitable<StatusOr<std::int64_t>> Pool::publish(std::string channel, std::string message) {
  return guarded(run_publish(this, std::move(channel), std::move(message)));
}

asio::awaitable<StatusOr<std::optional<std::string>>> Pool::getdel(std::string key) {
  return guarded(run_getdel(this, std::move(key)));
}

asio::awaitable<StatusOr<bool>> Pool::set_nx_px(std::string key, std::string token, std::chrono::milliseconds ttl) {
  return guarded(run_set_nx_px(this, std::move(key), std::move(token), ttl));
}

asio::awaitable<StatusOr<bool>> Pool::delete_if_equals(std::string key, std::string token) {
  return guarded(run_delete_if_equals(this, std::move(key), std::move(token)));
}

// ---------------------------------------------------------------------------------------------
// Lock

Lock::Lock(Pool* pool, std::string key, std::string token)
    : pool_(pool), key_(std::move(key)), token_(std::move(token)) {}

Lock::Lock(Lock&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), key_(std::move(other.key_)), token_(std::move(other.token_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  pool_ = std::exchange(other.pool_, nullptr);
  key_ = std::move(other.key_);
  token_ = std::move(other.token_);
  return *this;
}

asio::awaitable<StatusOr<Lock>> Lock::acquire(Pool& pool, std::string key, std::chrono::milliseconds ttl,
                                              std::chrono::milliseconds max_wait, std::chrono::milliseconds pause) {
  return guarded(try_until(&pool, std::move(key), ttl, max_wait, pause));
}

asio::awaitable<StatusOr<Lock>> Lock::try_until(Pool* pool, std::string key, std::chrono::milliseconds ttl,
                                                std::chrono::milliseconds max_wait, std::chrono::milliseconds pause) {
  auto token = random_token();
  auto deadline = Clock::now() + max_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto taken = co_await pool->set_nx_px(key, token, ttl);
    if (!taken.ok()) {
      if (taken.status().error_code() == grpc::StatusCode::CANCELLED) co_return std::move(taken).take_status();
      co_return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                             fmt::format("lock {} unavailable: {}", key, taken.status().error_message()));
    }
    if (*taken) co_return Lock(pool, std::move(key), std::move(token));
    auto now = Clock::now();
    if (now >= deadline) {
      co_return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                             fmt::format("lock {} still held by another after {} ms", key, max_wait.count()));
    }
    timer.expires_after(std::min<Clock::duration>(pause, deadline - now));
    auto [error] = co_await timer.async_wait(use_tuple);
    if (error) co_return cancelled();
  }
}

asio::awaitable<grpc::Status> Lock::release() {
  return guarded(delete_held(std::exchange(pool_, nullptr), key_, token_));
}

// ---------------------------------------------------------------------------------------------
// Subscriber

struct Subscriber::Impl {
  explicit Impl(std::unique_ptr<Connection> c) : connection(std::move(c)) {}
  std::unique_ptr<Connection> connection;
  std::atomic<bool> closed{false};
};

Subscriber::Subscriber(std::unique_ptr<Impl> impl, std::string channel)
    : impl_(std::move(impl)), channel_(std::move(channel)) {}
Subscriber::Subscriber(Subscriber&&) noexcept = default;
Subscriber& Subscriber::operator=(Subscriber&&) noexcept = default;
Subscriber::~Subscriber() = default;

namespace {

// A message push on a subscription: ["message", channel, payload].
bool is_message(const Reply& reply) {
  return reply.type == Reply::Type::Array && reply.elements.size() == 3 &&
         reply.elements[0].type == Reply::Type::String && reply.elements[0].text == "message" &&
         reply.elements[2].type == Reply::Type::String;
}

// The confirmation of SUBSCRIBE: ["subscribe", channel, count].
bool is_subscribe_confirmation(const Reply& reply) {
  return reply.type == Reply::Type::Array && !reply.elements.empty() &&
         reply.elements[0].type == Reply::Type::String && reply.elements[0].text == "subscribe";
}

grpc::Status subscription_closed() { return {grpc::StatusCode::CANCELLED, "Redis subscription closed"}; }

asio::awaitable<StatusOr<std::unique_ptr<Connection>>> open_subscribed(asio::any_io_executor executor,
                                                                       RedisClient client, std::string channel) {
  auto opened = co_await Connection::open(std::move(executor), std::move(client));
  if (!opened.ok()) co_return std::move(opened).take_status();
  std::vector<std::string> command{"SUBSCRIBE", channel};
  auto reply = co_await (*opened)->exchange(command);
  if (!reply.ok()) co_return std::move(reply).take_status();
  if (reply->type == Reply::Type::Error) co_return grpc::Status(grpc::StatusCode::INTERNAL, reply->text);
  if (!is_subscribe_confirmation(*reply)) co_return unexpected_reply("SUBSCRIBE");
  co_return std::move(*opened);
}

}  // namespace

asio::awaitable<StatusOr<Subscriber>> Subscriber::subscribe(asio::any_io_executor executor, RedisClient client,
                                                            std::string channel, std::chrono::milliseconds timeout) {
  return guarded(open(std::move(executor), std::move(client), std::move(channel), timeout));
}

asio::awaitable<StatusOr<Subscriber>> Subscriber::open(asio::any_io_executor executor, RedisClient client,
                                                       std::string channel, std::chrono::milliseconds timeout) {
  auto what = fmt::format("no subscription at Redis at {}:{}", client.host, client.port);
  auto connection = co_await within(open_subscribed(std::move(executor), std::move(client), channel), timeout,
                                    std::move(what));
  if (!connection.ok()) co_return std::move(connection).take_status();
  co_return Subscriber(std::make_unique<Impl>(std::move(*connection)), std::move(channel));
}

asio::awaitable<StatusOr<std::string>> Subscriber::next() { return guarded(read_message(impl_.get())); }

asio::awaitable<StatusOr<std::string>> Subscriber::read_message(Impl* impl) {
  if (impl == nullptr) co_return subscription_closed();
  for (;;) {
    if (impl->closed) co_return subscription_closed();
    auto reply = co_await impl->connection->read_reply();
    if (impl->closed) co_return subscription_closed();  // the end-of-file was our own shutdown
    if (!reply.ok()) co_return std::move(reply).take_status();
    if (is_message(*reply)) co_return std::move(reply->elements[2].text);
    if (!is_subscribe_confirmation(*reply)) co_return unexpected_reply("SUBSCRIBE");
  }
}

void Subscriber::close() {
  if (impl_ == nullptr) return;
  impl_->closed = true;
  impl_->connection->shutdown();
}

}  // namespace tarvex::redis
