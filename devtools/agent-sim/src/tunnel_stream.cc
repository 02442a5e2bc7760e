// Reads and writes are started from coroutines, outside any reaction: a hold keeps gRPC from
// ending the call between two of them, and is released when the agent is done with the stream.
#include "tunnel_stream.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

#include "grpc_bridge.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"

namespace tarvex::agent_sim {

namespace asio = boost::asio;
namespace agent = tarvex::agent::v2;

struct TunnelStream::Impl : grpc::ClientBidiReactor<agent::TunnelAgentToServer, agent::TunnelServerToAgent> {
  explicit Impl(asio::any_io_executor executor)
      : read_done(executor), write_done(executor), done(executor), executor(executor),
        work(asio::make_work_guard(executor)) {}

  void OnReadDone(bool ok) override { read_done.complete(ok); }
  void OnWriteDone(bool ok) override { write_done.complete(ok); }
  void OnDone(const grpc::Status& s) override {
    std::shared_ptr<Impl> keep;
    {
      std::lock_guard lock(mu);
      status = s;
      keep = std::move(self);
    }
    done.complete(true);
    // gRPC's reference may be the last one, and the context holds the channel: released on the
    // agents' thread, never on gRPC's, where dropping the last channel would shut gRPC's callback
    // queue down from its own thread. The call counts as outstanding work until then.
    auto guard = std::move(work);
    asio::post(executor, [keep = std::move(keep), guard = std::move(guard)] {});
  }

  void release_hold() {
    std::lock_guard lock(mu);
    if (!held) return;
    held = false;
    RemoveHold();
  }

  void cancel() {
    context.TryCancel();
    release_hold();
  }

  grpc::ClientContext context;
  agent::TunnelServerToAgent incoming;
  agent::TunnelAgentToServer outgoing;
  bridge::detail::PendingHandler read_done;
  bridge::detail::PendingHandler write_done;
  bridge::detail::PendingHandler done;
  std::mutex mu;
  std::optional<grpc::Status> status;
  std::shared_ptr<Impl> self;  // gRPC's reference, released in OnDone
  asio::any_io_executor executor;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;  // until OnDone
  bool held = true;
  bool ended = false;
};

namespace {

// Cancelling the awaiting coroutine cancels the whole call, which completes the operation.
template <typename Handler>
void cancel_call_on(Handler& handler, const std::shared_ptr<TunnelStream::Impl>& impl) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([impl](asio::cancellation_type) { impl->context.TryCancel(); });
  }
}

}  // namespace

TunnelStream TunnelStream::open(const std::shared_ptr<grpc::Channel>& channel, asio::any_io_executor executor) {
  auto impl = std::make_shared<Impl>(std::move(executor));
  impl->self = impl;
  agent::Agent::Stub stub(channel);
  stub.async()->Tunnel(&impl->context, impl.get());
  impl->AddHold();
  impl->StartCall();
  return TunnelStream(std::move(impl));
}

TunnelStream::~TunnelStream() {
  if (impl_) impl_->cancel();
}

asio::awaitable<std::optional<agent::TunnelServerToAgent>> TunnelStream::read() {
  if (impl_->ended) co_return std::nullopt;
  // Named before awaiting: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto read_op = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [impl = impl_](auto handler) {
        cancel_call_on(handler, impl);
        impl->read_done.set(std::move(handler));
        impl->StartRead(&impl->incoming);
      },
      asio::use_awaitable);
  bool ok = co_await std::move(read_op);
  if (!ok) {
    impl_->ended = true;
    co_return std::nullopt;
  }
  co_return std::move(impl_->incoming);
}

asio::awaitable<bool> TunnelStream::write(agent::TunnelAgentToServer message) {
  if (impl_->ended) co_return false;
  impl_->outgoing = std::move(message);
  auto write_op = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [impl = impl_](auto handler) {
        cancel_call_on(handler, impl);
        impl->write_done.set(std::move(handler));
        impl->StartWrite(&impl->outgoing);
      },
      asio::use_awaitable);
  co_return co_await std::move(write_op);
}

asio::awaitable<grpc::Status> TunnelStream::finish() {
  auto impl = impl_;
  // A stream the server ended keeps the server's status; one still open is ours to end.
  if (impl->ended) {
    impl->release_hold();
  } else {
    impl->cancel();
  }
  {
    std::lock_guard lock(impl->mu);
    if (impl->status) co_return *impl->status;
  }
  auto done_op = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [impl](auto handler) {
        impl->done.set(std::move(handler));
        // OnDone may have run between the check above and set(): complete it ourselves then.
        std::lock_guard lock(impl->mu);
        if (impl->status) impl->done.complete(true);
      },
      asio::use_awaitable);
  co_await std::move(done_op);
  std::lock_guard lock(impl->mu);
  co_return *impl->status;
}

}  // namespace tarvex::agent_sim
