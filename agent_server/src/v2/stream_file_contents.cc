// StreamFileContents: a relay task reads the store's chunk stream into a bounded queue; the
// handler's writer loop sends what it finds there to the agent, one write at a time.
#include "stream_file_contents.h"

#include <grpcpp/impl/codegen/proto_utils.h>  // the message serialization backend calls need

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend_methods.h"
#include "logger.h"

namespace tarvex::agent_server::v2::stream_file_contents {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "tarvex_agent_server_new::v2::stream_file_contents";

using StoreChunk = store::v1::StreamDownloadedFileResponse;
using StoreReader = bridge::ClientStreamReader<grpc::ByteBuffer>;

// An encoded message for the agent, or the status that ends its stream. The end travels as the
// last item, OK included, because closing an Asio channel drops the items it still holds.
using RelayItem = std::variant<grpc::ByteBuffer, grpc::Status>;
using RelayQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, RelayItem)>;

class RelayWatch {
 public:
  // `depth` never overstates the queue: the writer counts a receive when it starts one.
  void chunk_queued(std::int64_t depth) {
    if (depth <= static_cast<std::int64_t>(most_queued_.load(std::memory_order_relaxed))) return;
    std::lock_guard lock(mu_);
    if (depth > static_cast<std::int64_t>(most_queued_.load(std::memory_order_relaxed))) {
      most_queued_.store(static_cast<std::size_t>(depth), std::memory_order_relaxed);
      changed_.notify_all();
    }
  }

  void relay_ended() {
    std::lock_guard lock(mu_);
    ++ended_;
    changed_.notify_all();
  }

  RelayObservations observe() {
    std::lock_guard lock(mu_);
    return snapshot();
  }

  bool wait(const std::function<bool(const RelayObservations&)>& reached, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return reached(snapshot()); });
  }

  void reset_most_queued() {
    std::lock_guard lock(mu_);
    most_queued_.store(0, std::memory_order_relaxed);
  }

 private:
  RelayObservations snapshot() const { return {most_queued_.load(std::memory_order_relaxed), ended_}; }

  std::mutex mu_;
  std::condition_variable changed_;
  std::atomic<std::size_t> most_queued_{0};
  std::size_t ended_ = 0;
};

RelayWatch& relay_watch() {
  static RelayWatch watch;
  return watch;
}

// What the relay task and the writer loop share.
struct RelayLink {
  explicit RelayLink(bridge::Executor relay_strand) : strand(std::move(relay_strand)), queue(strand, kQueueCapacity) {}

  bridge::Executor strand;  // the relay task's
  RelayQueue queue;
  asio::cancellation_signal stop;  // cancels the relay task; emitted on `strand` only
  std::atomic<std::int64_t> receives_started{0};
};

// The store's message and the agent's both hold the chunk as field 1 (bytes). When the store's
// message is exactly that one field, its bytes are the agent's message already and pass on as
// they are, slices shared, never copied. Anything else (more fields, an empty message) goes the
// long way: decoded, and only the chunk encoded again.
bool is_lone_chunk(const grpc::ByteBuffer& buffer) {
  constexpr unsigned char kChunkTag = (1 << 3) | 2;  // field 1, length-delimited
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  unsigned char head[11];
  std::size_t have = 0;
  for (const auto& slice : slices) {
    for (std::size_t i = 0; i < slice.size() && have < sizeof head; ++i) head[have++] = slice.begin()[i];
    if (have == sizeof head) break;
  }
  if (have < 2 || head[0] != kChunkTag) return false;
  std::uint64_t length = 0;
  std::size_t at = 1;
  for (int shift = 0; at < have; shift += 7) {
    const unsigned char byte = head[at++];
    length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return at + length == buffer.Length();
    if (shift > 56) return false;
  }
  return false;
}

grpc::Status reencode_chunk(grpc::ByteBuffer store_message, grpc::ByteBuffer* agent_message) {
  StoreChunk chunk;
  // Deserialize consumes its argument.
  if (!grpc::SerializationTraits<google::protobuf::MessageLite>::Deserialize(&store_message, &chunk).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to decode a file chunk from the store");
  }
  agent::v2::StreamFileContentsResponse response;
  response.set_chunk(std::move(*chunk.mutable_chunk()));
  return bridge::encode(response, agent_message);
}

// The relay task: one store chunk at a time into the queue, waiting while the queue is full, until
// the store's stream ends or the agent's side is gone. Leaving drops the reader, which cancels a
// store call still running.
asio::awaitable<void> relay_chunks(std::shared_ptr<RelayLink> link, StoreReader reader, grpc::ByteBuffer first) {
  // The agent's side going away shows as a failed send or a cut store read, never as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<grpc::ByteBuffer> chunk = std::move(first);
  std::int64_t sent = 0;
  for (;;) {
    RelayItem item;
    if (chunk) {
      if (is_lone_chunk(*chunk)) {
        item = std::move(*chunk);
      } else {
        grpc::ByteBuffer encoded;
        auto status = reencode_chunk(std::move(*chunk), &encoded);
        if (status.ok()) {
          item = std::move(encoded);
        } else {
          item = std::move(status);
        }
      }
    } else {
      // The store's own end, OK or not, ends the agent's stream: a file cut off by a failing store
      // never reaches the agent as a whole one.
      item = co_await reader.finish();
    }
    const bool last = std::holds_alternative<grpc::Status>(item);
    auto send_op = link->queue.async_send(boost::system::error_code{}, std::move(item),
                                          asio::as_tuple(asio::use_awaitable));
    auto [gone] = co_await std::move(send_op);
    if (gone || last) break;
    ++sent;
    relay_watch().chunk_queued(sent - link->receives_started.load(std::memory_order_acquire));
    chunk = co_await reader.read();
  }
  logging::debug(kLogTarget, "Terminating");
}

void start_relay(std::shared_ptr<RelayLink> link, StoreReader reader, grpc::ByteBuffer first) {
  auto relay = relay_chunks(link, std::move(reader), std::move(first));
  auto slot = link->stop.slot();
  asio::co_spawn(link->strand, std::move(relay),
                 asio::bind_cancellation_slot(slot, [link](std::exception_ptr error) {
                   if (error) {
                     logging::error(kLogTarget, "File relay failed");
                     // Without its last item the writer loop would wait forever: closing ends it.
                     link->queue.close();
                   }
                   relay_watch().relay_ended();
                 }));
}

// The writer loop's hold on its relay: however the loop ends (the stream is complete, the agent has
// gone, the handler was cancelled), a relay still running stops and its store call is cancelled.
class RelayStopper {
 public:
  explicit RelayStopper(std::shared_ptr<RelayLink> link) : link_(std::move(link)) {}
  RelayStopper(const RelayStopper&) = delete;
  RelayStopper& operator=(const RelayStopper&) = delete;
  ~RelayStopper() {
    link_->queue.close();  // a relay waiting for room
    // A relay waiting for the store.
    asio::post(link_->strand, [link = link_] { link->stop.emit(asio::cancellation_type::terminal); });
  }

 private:
  std::shared_ptr<RelayLink> link_;
};

asio::awaitable<grpc::Status> send_relayed_items(std::shared_ptr<RelayLink> link, bridge::ServerWriter writer) {
  RelayStopper stopper(link);
  for (;;) {
    link->receives_started.fetch_add(1, std::memory_order_acq_rel);
    auto receive_op = link->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    auto [error, item] = co_await std::move(receive_op);
    if (error) co_return grpc::Status(grpc::StatusCode::INTERNAL, "The file relay stopped before the end of the file");
    if (auto* end = std::get_if<grpc::Status>(&item)) co_return std::move(*end);
    if (!co_await writer.write(std::move(std::get<grpc::ByteBuffer>(item)))) {
      co_return grpc::Status(grpc::StatusCode::CANCELLED, "The agent has gone");
    }
  }
}

}  // namespace

boost::asio::awaitable<grpc::Status> handle(std::shared_ptr<const AgentGrpcServerV2> server, bridge::Executor io,
                                            agent::v2::StreamFileContentsRequest request,
                                            bridge::ServerWriter writer) {
  store::v1::StreamDownloadedFileRequest download;
  download.set_id(std::move(*request.mutable_id()));
  auto executor = co_await asio::this_coro::executor;
  auto reader = backend::open_raw_stream(server->store_channel, backend::store::kStreamDownloadedFile,
                                     std::move(download), executor);
  // The store's first answer tells a refusal from a file: a refused download fails the agent's
  // call itself, before any message; an empty file is an empty stream.
  auto first = co_await reader.read();
  if (!first) co_return co_await reader.finish();

  auto link = std::make_shared<RelayLink>(asio::make_strand(io));
  start_relay(link, std::move(reader), std::move(*first));
  co_return co_await send_relayed_items(std::move(link), std::move(writer));
}

RelayObservations observed_relays() { return relay_watch().observe(); }

bool wait_for_observed_relays(const std::function<bool(const RelayObservations&)>& reached,
                              std::chrono::milliseconds timeout) {
  return relay_watch().wait(reached, timeout);
}

void reset_most_queued() { relay_watch().reset_most_queued(); }

}  // namespace tarvex::agent_server::v2::stream_file_contents
