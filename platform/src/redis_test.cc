// The Redis client against a real redis-server: pool commands and their replies, subscriptions,
// AUTH and SELECT from the URL, outages and stalls, cancellation, the lock, and many coroutines
// sharing a few connections.
#include "redis.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <future>

#include "redis_server.h"
#include "runtime.h"

namespace tarvex::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarvex::testing::RedisServer;

// `operation`'s result, or nullopt when it did not finish within `limit`; it is cancelled then.
template <typename T>
asio::awaitable<std::optional<T>> with_limit(asio::awaitable<T> operation, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer is armed for the whole limit before the race starts. The || operator runs both
  // awaitables and cancels whichever is still pending once the other completes. as_tuple makes the
  // timer report its cancellation as a value instead of throwing, so an operation that wins leaves
  // no exception behind.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Alternative 0 is the operation finishing first. If the timer fires first, the cancelled
  // operation's result is discarded and the caller sees nullopt.
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

template <typename T>
std::future<std::optional<T>> start(Runtime& runtime, asio::awaitable<T> operation,
                                    std::chrono::milliseconds limit = 10s) {
  // Each call gets a fresh strand, so several operations started back to back run concurrently on
  // the runtime's threads. use_future lets the plain test thread block on get().
  return asio::co_spawn(asio::make_strand(runtime.executor()), with_limit(std::move(operation), limit),
                        asio::use_future);
}

// Runs `operation` (returning a status or a StatusOr) on a strand of its own and waits for it. A
// hang shows as DEADLINE_EXCEEDED, which the client itself never returns.
template <typename T>
T await(Runtime& runtime, asio::awaitable<T> operation, std::chrono::milliseconds limit = 10s) {
  // nullopt means the limit elapsed. Both grpc::Status and StatusOr can be built from a Status, so
  // a hang is reported through the same type the operation returns.
  auto result = start(runtime, std::move(operation), limit).get();
  if (!result) return T(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "did not finish within the test's limit"));
  return std::move(*result);
}

template <typename T>
grpc::StatusCode code_of(const StatusOr<T>& result) {
  // Only for StatusOr results; plain grpc::Status results are checked with error_code() directly.
  return result.status().error_code();
}

// value() is taken unchecked, so every URL a test builds must parse.
RedisClient client_for(const std::string& url) { return parse_redis_url(url).value(); }

// A reply as text, to compare whole replies at once: int:3, str:x, status:OK, err:..., nil, [..].
std::string describe(const Reply& reply) {
  // Arrays recurse, so nested replies print as nested brackets. For example, the EVAL case yields
  // "[int:1, [str:a, nil], int:-2]", where Lua's false arrives as a nil element.
  switch (reply.type) {
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::Integer:
      return fmt::format("int:{}", reply.integer);
    case Reply::Type::String:
      return "str:" + reply.text;
    case Reply::Type::Status:
      return "status:" + reply.text;
    case Reply::Type::Error:
      return "err:" + reply.text;
    case Reply::Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < reply.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += describe(reply.elements[i]);
      }
      return out + "]";
    }
  }
  // Reached only for a value outside the listed enumerators; it also gives the function a return
  // on every path.
  return "?";
}

// Redis drops a closed connection's subscription when it reads the close; there is no event
// to wait for, so this polls PUBSUB NUMSUB until it reads 0.
asio::awaitable<grpc::Status> until_no_subscribers(Pool& pool, std::string channel) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::vector<std::string> command{"PUBSUB", "NUMSUB", channel};  // no braced list in co_await: g++ 12
    auto reply = co_await pool.command(std::move(command));
    if (!reply.ok()) co_return reply.status();
    // NUMSUB answers [channel, count], so the second element's integer is the subscriber count.
    // The loop has no bound of its own and relies on await()'s 10 s limit.
    if (reply->elements.size() == 2 && reply->elements[1].integer == 0) co_return grpc::Status::OK;
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// One redis-server serves the whole suite. Each test gets its own Runtime and Pool.
class RedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(server_->start()) << server_->log();
  }
  static void TearDownTestSuite() { server_.reset(); }

  // The server is shared between tests, so every database is flushed before each one, so that
  // keys, counters and locks from earlier tests do not leak in.
  void SetUp() override { ASSERT_TRUE(call({"FLUSHALL"}).ok()); }

  static RedisClient client() { return client_for(server_->url()); }

  StatusOr<Reply> call(std::vector<std::string> args) { return await(runtime_, pool_.command(std::move(args))); }

  static inline std::unique_ptr<RedisServer> server_;
  // runtime_ is declared before pool_, so it is built first and destroyed last. This keeps the
  // executor alive for as long as the pool exists.
  Runtime runtime_{2};
  Pool pool_{runtime_.executor(), client()};
};

TEST_F(RedisTest, SetExThenGetdelConsumesTheValueOnce) {
  const std::string key = "d:tunnelInbox:D1:42";
  // The explicit length 9 keeps the embedded NUL, which a C-string constructor would cut off at.
  // The CR LF bytes also test that values are not treated as protocol text.
  const std::string value("{\"a\":\0\r\n}", 9);  // binary-safe both ways
  ASSERT_TRUE(await(runtime_, pool_.set_ex(key, value, 60s)).ok());

  // A TTL in 1..60 shows that the EX 60 part of set_ex was applied, not just the value.
  auto ttl = call({"TTL", key});
  ASSERT_TRUE(ttl.ok()) << ttl.status().error_message();
  EXPECT_EQ(ttl->type, Reply::Type::Integer);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 60);

  auto first = await(runtime_, pool_.getdel(key));
  ASSERT_TRUE(first.ok()) << first.status().error_message();
  EXPECT_EQ(*first, value);
  // GETDEL removed the key on the first read, so the second read finds it missing and reports
  // nullopt rather than an error.
  auto second = await(runtime_, pool_.getdel(key));
  ASSERT_TRUE(second.ok()) << second.status().error_message();
  EXPECT_EQ(*second, std::nullopt);
}

TEST_F(RedisTest, RepliesOfEveryShapeAreCopiedOut) {
  struct Case {
    std::vector<std::string> command;
    std::string expected;
  };
  // The empty string and "y\r\n" elements check that empty and CRLF-containing bulk strings
  // survive the round trip unchanged.
  const Case cases[] = {
      {{"PING"}, "status:PONG"},
      {{"RPUSH", "list", "x", "", "y\r\n"}, "int:3"},
      {{"LRANGE", "list", "0", "-1"}, "[str:x, str:, str:y\r\n]"},
      {{"LRANGE", "missing", "0", "-1"}, "[]"},
      {{"GET", "missing"}, "nil"},
      {{"EVAL", "return {1, {'a', false}, -2}", "0"}, "[int:1, [str:a, nil], int:-2]"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command);
    ASSERT_TRUE(reply.ok()) << c.command[0] << ": " << reply.status().error_message();
    EXPECT_EQ(describe(*reply), c.expected) << c.command[0];
  }
}

TEST_F(RedisTest, ErrorRepliesAreInternalAndKeepTheConnection) {
  // A limit of one connection means equal CLIENT ID values before and after can only come from the
  // same socket being kept.
  Pool pool(runtime_.executor(), client(), 1);
  auto id_before = await(runtime_, pool.command({"CLIENT", "ID"}));
  ASSERT_TRUE(id_before.ok());

  auto unknown = await(runtime_, pool.command({"NOSUCHCOMMAND", "x"}));
  EXPECT_EQ(code_of(unknown), grpc::StatusCode::INTERNAL);
  EXPECT_NE(unknown.status().error_message().find("unknown command"), std::string::npos)
      << unknown.status().error_message();
  auto arity = await(runtime_, pool.command({"SET", "only-a-key"}));
  EXPECT_EQ(code_of(arity), grpc::StatusCode::INTERNAL);
  EXPECT_NE(arity.status().error_message().find("wrong number of arguments"), std::string::npos);
  // Redis rejects an EX of 0 with an error reply, so set_ex reports INTERNAL like any other error
  // reply.
  EXPECT_EQ(await(runtime_, pool.set_ex("k", "v", 0s)).error_code(), grpc::StatusCode::INTERNAL);
  // An empty argument list gives INVALID_ARGUMENT. The CLIENT ID check below still expects the
  // same connection afterwards.
  EXPECT_EQ(code_of(await(runtime_, pool.command({}))), grpc::StatusCode::INVALID_ARGUMENT);

  // An error reply is a complete exchange: the same connection answers the next command.
  auto id_after = await(runtime_, pool.command({"CLIENT", "ID"}));
  ASSERT_TRUE(id_after.ok());
  // Equal ids prove that none of the four failing calls above closed the connection.
  EXPECT_EQ(id_after->integer, id_before->integer);
}

TEST_F(RedisTest, ACommandCancelledMidReplyLeavesNothingOnAPooledConnection) {
  Pool pool(runtime_.executor(), client(), 1);
  // 8 << 20 is 8,388,608 bytes, large enough that its reply takes more than a millisecond to
  // arrive in most runs.
  ASSERT_TRUE(await(runtime_, pool.set_ex("big", std::string(8 << 20, 'b'), 60s)).ok());
  ASSERT_TRUE(await(runtime_, pool.set_ex("small", "s", 60s)).ok());
  for (int i = 0; i < 5; ++i) {
    // Cut off after a millisecond, usually while the 8 MiB reply is still arriving. Were the
    // connection reused, the next command would read the rest of that reply as its answer.
    start(runtime_, pool.command({"GET", "big"}), 1ms).get();
    // With a one-connection pool, this GET either reuses the cut connection or opens a new one.
    // Only the second gives the one-byte answer.
    auto small = await(runtime_, pool.command({"GET", "small"}));
    ASSERT_TRUE(small.ok()) << small.status().error_message();
    EXPECT_TRUE(small->type == Reply::Type::String && small->text == "s")
        << "answered with " << small->text.size() << " bytes";
  }
}

TEST_F(RedisTest, PublishedMessagesArriveInOrder) {
  const std::string channel = "d:tunnelOutbox:D1";
  // The second message holds NUL, CR LF and text resembling a protocol array header. The third is
  // 200000 bytes, so it spans many socket reads.
  const std::vector<std::string> messages{"{\"id\":\"1\"}", std::string("\0\r\n*3", 5), std::string(200000, 'x')};
  auto status = await(runtime_, [&]() -> asio::awaitable<grpc::Status> {
    // subscribe() returns only after Redis confirmed, so each publish below already counts this
    // subscriber as its one receiver.
    auto subscriber = co_await Subscriber::subscribe(co_await asio::this_coro::executor, client(), channel);
    if (!subscriber.ok()) co_return subscriber.status();
    for (const auto& message : messages) {
      auto receivers = co_await pool_.publish(channel, message);
      if (!receivers.ok()) co_return receivers.status();
      EXPECT_EQ(*receivers, 1);
    }
    // A publish to another channel reaches nobody. The reading loop below would fail if it were
    // delivered here.
    auto elsewhere = co_await pool_.publish("d:tunnelOutbox:D2", "not for D1");
    EXPECT_TRUE(elsewhere.ok() && *elsewhere == 0);
    // All messages are published before any is read, so next() must hand them out in order from
    // what has queued up.
    for (const auto& message : messages) {
      auto received = co_await subscriber->next();
      if (!received.ok()) co_return received.status();
      // Sizes are compared separately so a mismatch reports lengths instead of dumping a
      // 200000-byte string.
      EXPECT_EQ(received->size(), message.size());
      EXPECT_TRUE(*received == message);
    }
    co_return grpc::Status::OK;
  }());
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(RedisTest, ACancelledNextLosesNoMessage) {
  const std::string channel = "d:tunnelOutbox:D3";
  auto status = await(runtime_, [&]() -> asio::awaitable<grpc::Status> {
    auto subscriber = co_await Subscriber::subscribe(co_await asio::this_coro::executor, client(), channel);
    if (!subscriber.ok()) co_return subscriber.status();
    auto waited = co_await with_limit(subscriber->next(), 50ms);  // nothing published: cancelled
    EXPECT_FALSE(waited.has_value());
    if (auto sent = co_await pool_.publish(channel, "after"); !sent.ok()) co_return sent.status();
    // The message published after the cancelled wait must still be the next one delivered.
    auto received = co_await subscriber->next();
    if (!received.ok()) co_return received.status();
    EXPECT_EQ(*received, "after");
    co_return grpc::Status::OK;
  }());
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(RedisTest, CloseEndsAPendingNextAndTheSubscription) {
  const std::string channel = "d:tunnelOutbox:D4";
  auto subscriber = await(runtime_, Subscriber::subscribe(runtime_.executor(), client(), channel));
  ASSERT_TRUE(subscriber.ok()) << subscriber.status().error_message();
  auto numsub = call({"PUBSUB", "NUMSUB", channel});
  ASSERT_TRUE(numsub.ok());
  // Before close, the server counts exactly one subscriber on the channel.
  EXPECT_EQ(describe(*numsub), "[str:" + channel + ", int:1]");

  // next() waits on a runtime strand while close() is called from the test thread, as the header
  // allows.
  auto pending = start(runtime_, subscriber->next());
  subscriber->close();  // from this thread, while next() waits on a runtime thread
  auto ended = pending.get();
  ASSERT_TRUE(ended.has_value()) << "next() did not end after close()";
  EXPECT_EQ(code_of(*ended), grpc::StatusCode::CANCELLED);
  // After close, every further next() also ends with CANCELLED.
  EXPECT_EQ(code_of(await(runtime_, subscriber->next())), grpc::StatusCode::CANCELLED);

  // The subscription disappears only once Redis reads the close, so this polls instead of checking
  // once.
  auto dropped = await(runtime_, until_no_subscribers(pool_, channel));
  EXPECT_TRUE(dropped.ok()) << dropped.error_message();
}

TEST_F(RedisTest, LockIsExclusiveUntilItsHolderReleasesIt) {
  const std::string key = "lock:register:user-1";
  // A 10 s ttl with 1 s to acquire. The key is free after FLUSHALL, so the first try succeeds.
  auto first = await(runtime_, Lock::acquire(pool_, key, 10s, 1s));
  ASSERT_TRUE(first.ok()) << first.status().error_message();

  // The key is held for 10 s, so 200 ms of retries ends in UNAVAILABLE.
  auto blocked = await(runtime_, Lock::acquire(pool_, key, 10s, 200ms));
  EXPECT_EQ(code_of(blocked), grpc::StatusCode::UNAVAILABLE);

  // This acquire keeps retrying every kLockRetryPause. It can only succeed once release() below
  // frees the key.
  auto waiter = start(runtime_, Lock::acquire(pool_, key, 10s, 10s));
  ASSERT_TRUE(await(runtime_, first->release()).ok());
  auto second = waiter.get();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->ok()) << second->status().error_message();

  EXPECT_TRUE(await(runtime_, first->release()).ok());  // a second release does nothing
  EXPECT_EQ(code_of(await(runtime_, Lock::acquire(pool_, key, 10s, 0ms))), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(await(runtime_, (*second)->release()).ok());
  EXPECT_TRUE(await(runtime_, Lock::acquire(pool_, key, 10s, 0ms)).ok());
}

TEST_F(RedisTest, OnlyTheCurrentHolderCanDeleteTheLock) {
  const std::string key = "lock:inventory:agent-1";
  // A 300 ms ttl lets this lock expire on its own without being released.
  auto expiring = await(runtime_, Lock::acquire(pool_, key, 300ms, 1s));
  ASSERT_TRUE(expiring.ok()) << expiring.status().error_message();
  // The 5 s wait covers the 300 ms expiry plus retry pauses.
  auto current = await(runtime_, Lock::acquire(pool_, key, 10s, 5s));  // taken once the first expires
  ASSERT_TRUE(current.ok()) << current.status().error_message();

  // The expired holder's release and a stranger's token leave the current holder's lock alone.
  EXPECT_TRUE(await(runtime_, expiring->release()).ok());
  // A token that never held the key deletes nothing and reports false, not an error.
  auto stranger = await(runtime_, pool_.delete_if_equals(key, "not-the-token"));
  ASSERT_TRUE(stranger.ok());
  EXPECT_FALSE(*stranger);
  // Neither the stale release nor the stranger removed the current holder's key.
  EXPECT_EQ(code_of(await(runtime_, Lock::acquire(pool_, key, 10s, 0ms))), grpc::StatusCode::UNAVAILABLE);

  ASSERT_TRUE(await(runtime_, current->release()).ok());
  auto left = call({"EXISTS", key});
  ASSERT_TRUE(left.ok());
  // The current holder's release really deleted the key.
  EXPECT_EQ(left->integer, 0);
}

// Each coroutine names whichever pooled connection it gets, so CLIENT LIST later counts the
// connections the pool actually opened.
asio::awaitable<grpc::Status> use_shared_pool(Pool& pool, int n) {
  std::vector<std::string> name{"CLIENT", "SETNAME", "shared-pool"};  // no braced list in co_await: g++ 12
  auto named = co_await pool.command(std::move(name));
  if (!named.ok()) co_return named.status();
  std::vector<std::string> increment{"INCR", "counter"};
  auto counted = co_await pool.command(std::move(increment));
  if (!counted.ok()) co_return counted.status();
  auto key = fmt::format("key-{}", n);
  auto value = fmt::format("value-{}", n);
  // set_ex already returns a grpc::Status, so its failure is returned as is.
  if (auto stored = co_await pool.set_ex(key, value, 60s); !stored.ok()) co_return stored;
  auto read = co_await pool.getdel(key);
  if (!read.ok()) co_return read.status();
  // Keys and values are unique per n. A mismatch would mean a reply reached the wrong coroutine
  // over a shared connection.
  if (*read != value) co_return grpc::Status(grpc::StatusCode::INTERNAL, "read another coroutine's value");
  co_return grpc::Status::OK;
}

TEST_F(RedisTest, ManyCoroutinesShareAFewConnections) {
  constexpr int kCoroutines = 200;
  // 200 coroutines against at most 4 connections forces most of them to wait for a free one.
  Pool pool(runtime_.executor(), client(), 4);
  std::vector<std::future<std::optional<grpc::Status>>> runs;
  // 30 s instead of 10 s, because the coroutines queue behind four connections.
  for (int n = 0; n < kCoroutines; ++n) runs.push_back(start(runtime_, use_shared_pool(pool, n), 30s));
  for (auto& run : runs) {
    auto status = run.get();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ok()) << status->error_message();
  }
  auto counter = call({"GET", "counter"});
  ASSERT_TRUE(counter.ok());
  // GET returns the counter as a bulk string, so 200 INCRs read back as "str:200".
  EXPECT_EQ(describe(*counter), fmt::format("str:{}", kCoroutines));

  auto clients = call({"CLIENT", "LIST"});
  ASSERT_TRUE(clients.ok());
  int named = 0;
  // The trailing space in the pattern keeps longer names that start with "shared-pool" from
  // matching. The fixture's pool_ leaves its connections unnamed, so only this pool's connections
  // count.
  for (auto at = clients->text.find("name=shared-pool "); at != std::string::npos;
       at = clients->text.find("name=shared-pool ", at + 1)) {
    ++named;
  }
  EXPECT_GE(named, 1);
  // The named connections must number between 1 and the pool's cap of 4.
  EXPECT_LE(named, 4);
}

TEST(RedisAuthTest, PasswordAndDatabaseComeFromTheUrl) {
  RedisServer server("s3cret-pw");
  ASSERT_TRUE(server.start()) << server.log();
  Runtime runtime(2);
  auto url = [&](std::string_view credentials, int database) {
    return client_for(fmt::format("redis://{}127.0.0.1:{}/{}", credentials, server.port(), database));
  };
  // Database 2 authenticates with a password alone; database0 adds a user name.
  Pool database2(runtime.executor(), url(":s3cret-pw@", 2));
  Pool database0(runtime.executor(), url("default:s3cret-pw@", 0));  // AUTH with a user name

  ASSERT_TRUE(await(runtime, database2.set_ex("k", "v", 60s)).ok());
  // The key was written through database 2, so database 0 does not see it.
  auto in0 = await(runtime, database0.getdel("k"));
  ASSERT_TRUE(in0.ok()) << in0.status().error_message();
  EXPECT_EQ(*in0, std::nullopt);
  auto in2 = await(runtime, database2.getdel("k"));
  ASSERT_TRUE(in2.ok()) << in2.status().error_message();
  EXPECT_EQ(*in2, "v");

  // Subscriptions authenticate the same way (channels are not per database).
  auto status = await(runtime, [&]() -> asio::awaitable<grpc::Status> {
    // The subscriber selects database 2 while the publisher uses database 0, yet the message
    // arrives.
    auto subscriber = co_await Subscriber::subscribe(co_await asio::this_coro::executor, url(":s3cret-pw@", 2), "ch");
    if (!subscriber.ok()) co_return subscriber.status();
    if (auto sent = co_await database0.publish("ch", "hello"); !sent.ok()) co_return sent.status();
    auto received = co_await subscriber->next();
    if (!received.ok()) co_return received.status();
    EXPECT_EQ(*received, "hello");
    co_return grpc::Status::OK;
  }());
  EXPECT_TRUE(status.ok()) << status.error_message();

  // A wrong password with a user name, one without, and no credentials at all must each end in an
  // error reply.
  for (std::string_view credentials : {":Wrong-Pw@", "default:Wrong-Pw@", ""}) {
    Pool refused(runtime.executor(), url(credentials, 0));
    auto reply = await(runtime, refused.command({"PING"}));
    EXPECT_EQ(code_of(reply), grpc::StatusCode::INTERNAL) << credentials;
    // The refused password must not appear in any error text.
    EXPECT_EQ(reply.status().error_message().find("Wrong-Pw"), std::string::npos) << reply.status().error_message();
  }
}

TEST(RedisOutageTest, FailsAtOnceWhileRedisIsDownAndRecoversAfterARestart) {
  RedisServer server;
  ASSERT_TRUE(server.start()) << server.log();
  Runtime runtime(2);
  const auto client = client_for(server.url());
  // A timeout longer than the test's limit: only a prompt failure passes.
  Pool pool(runtime.executor(), client, 1, 60s);
  // This leaves one idle connection in the pool, the one the restart below breaks.
  ASSERT_TRUE(await(runtime, pool.command({"PING"})).ok());

  // Redis restarts under an idle pooled connection: it is replaced, not reused.
  ASSERT_TRUE(server.restart()) << server.log();
  auto after_restart = await(runtime, pool.command({"PING"}));
  EXPECT_TRUE(after_restart.ok()) << after_restart.status().error_message();

  auto subscriber = await(runtime, Subscriber::subscribe(runtime.executor(), client, "ch", 60s));
  ASSERT_TRUE(subscriber.ok()) << subscriber.status().error_message();
  // next() must end on its own when the server goes away, within await's 10 s limit.
  auto pending = start(runtime, subscriber->next());
  server.stop();
  auto broken = pending.get();
  ASSERT_TRUE(broken.has_value()) << "next() did not end when Redis went away";
  EXPECT_EQ(code_of(*broken), grpc::StatusCode::UNAVAILABLE);

  // The 60 s timeout exceeds the 10 s test limit, so each of these calls passes only if a refused
  // connection fails at once.
  EXPECT_EQ(code_of(await(runtime, pool.command({"PING"}))), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(await(runtime, pool.set_ex("k", "v", 60s)).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(code_of(await(runtime, Subscriber::subscribe(runtime.executor(), client, "ch", 60s))),
            grpc::StatusCode::UNAVAILABLE);
  // A Redis failure ends the lock attempt with UNAVAILABLE instead of retrying through the 60 s
  // max_wait.
  EXPECT_EQ(code_of(await(runtime, Lock::acquire(pool, "lock", 10s, 60s))), grpc::StatusCode::UNAVAILABLE);

  ASSERT_TRUE(server.start()) << server.log();
  // The pool recovers without being recreated: the failed attempts left no connection that would
  // have to be reused.
  auto recovered = await(runtime, pool.command({"PING"}));
  EXPECT_TRUE(recovered.ok()) << recovered.status().error_message();
}

TEST(RedisStallTest, ASilentServerGivesUnavailableAfterTheTimeout) {
  // Listens but never accepts or answers: connections complete in the kernel's backlog.
  asio::io_context io;
  // Port 0 picks a free port, and the acceptor already listens. io is never run, so nothing
  // accepts and nothing is ever answered.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = silent.local_endpoint().port();
  Runtime runtime(2);
  // Database 0: the command itself stalls; database 2: SELECT while connecting stalls.
  for (int database : {0, 2}) {
    // A 200 ms timeout keeps each stalled attempt short; both databases must end in UNAVAILABLE.
    Pool pool(runtime.executor(), client_for(fmt::format("redis://127.0.0.1:{}/{}", port, database)), 1, 200ms);
    auto reply = await(runtime, pool.command({"PING"}));
    EXPECT_EQ(code_of(reply), grpc::StatusCode::UNAVAILABLE) << database << ": " << reply.status().error_message();
  }
  auto subscriber = await(runtime, Subscriber::subscribe(runtime.executor(),
                                                         client_for(fmt::format("redis://127.0.0.1:{}", port)),
                                                         "ch", 200ms));
  // The subscriber's connect stalls against the same silent port and times out the same way.
  EXPECT_EQ(code_of(subscriber), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace tarvex::redis
