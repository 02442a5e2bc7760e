// The one place where gRPC's callback reactors meet Asio coroutines, in both directions.
//
// Server side: a method override hands its call to serve_unary / serve_server_stream /
// serve_bidi, which start the handler coroutine on a strand of its own and finish the call with
// the coroutine's result. Client side: unary_call and ClientStreamReader turn backend calls into
// awaitables. Invariants:
// - a coroutine is resumed only on its own executor: gRPC completions are posted to it;
// - a server reactor deletes itself only in OnDone, which gRPC calls after Finish; Finish is
//   called once the coroutine has returned, so the coroutine never outlives its reactor;
// - OnCancel becomes a terminal cancellation emitted on the coroutine's strand;
// - a ClientContext and its buffers live in a shared operation that the gRPC completion holds,
//   so a cancelled call (TryCancel) is still awaited to its end before anything is freed;
// - a stream has at most one read and one write outstanding.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // protobuf messages as call payloads
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "status_or.h"

namespace tarvex::bridge {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// Largest request message a method accepts; larger ones are refused before decoding.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

// The status for a request message over the limit.
grpc::Status request_too_large(std::size_t bytes);

// Serializes a message into a gRPC byte buffer without copying it twice.
grpc::Status encode(const google::protobuf::MessageLite& message, grpc::ByteBuffer* out);

// Decodes a request buffer: the size limit, the missing message, and undecodable bytes each
// give their own status.
grpc::Status decode_request(const grpc::ByteBuffer* request, google::protobuf::MessageLite* out);

namespace detail {

// Holds the completion handler of the one pending operation of one kind (read, write) and
// completes it on the handler's own executor, whichever thread reports the result.
class PendingHandler {
 public:
  explicit PendingHandler(Executor fallback) : fallback_(std::move(fallback)) {}

  template <typename Handler>
  void set(Handler handler) {
    auto executor = asio::get_associated_executor(handler, fallback_);
    auto shared = std::make_shared<Handler>(std::move(handler));
    // A pending operation is outstanding work: its context keeps running until gRPC reports.
    auto work = std::make_shared<decltype(asio::make_work_guard(executor))>(executor);
    std::lock_guard lock(mu_);
    complete_ = [executor, shared, work](bool ok) {
      asio::post(executor, [shared, ok] {
        // A cancellation handler installed by the operation must not outlive it.
        asio::get_associated_cancellation_slot(*shared).clear();
        std::move (*shared)(ok);
      });
    };
  }

  // Completes the pending operation, if any; later calls do nothing until the next set().
  void complete(bool ok) {
    std::function<void(bool)> complete;
    {
      std::lock_guard lock(mu_);
      complete = std::move(complete_);
      complete_ = nullptr;
    }
    if (complete) complete(ok);
  }

 private:
  Executor fallback_;
  std::mutex mu_;
  std::function<void(bool)> complete_;
};

// What a server reactor and its coroutine share; outlives both.
struct ServerCallState {
  explicit ServerCallState(Executor strand_executor) : strand(std::move(strand_executor)) {}

  // Called by gRPC on its own thread: cancellation reaches the coroutine on its strand.
  void cancel_from_grpc(const std::shared_ptr<ServerCallState>& self) {
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }

  Executor strand;
  asio::cancellation_signal signal;
};

// Maps what the coroutine ended with (a status, or an exception when it was cancelled at a
// suspension point) to the status that finishes the call.
grpc::Status status_from(std::exception_ptr error, grpc::Status status);

class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(std::shared_ptr<ServerCallState> state) : state_(std::move(state)) {}
  void OnCancel() override { state_->cancel_from_grpc(state_); }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<ServerCallState> state_;
};

}  // namespace detail

// A call's request metadata and identity, valid while its handler runs.
using ServerContext = grpc::CallbackServerContext;

// Answers a unary call at once on the calling (gRPC) thread; for handlers with nothing to await.
grpc::ServerUnaryReactor* finish_now(grpc::CallbackServerContext* context, grpc::Status status);

// Starts `make_task()` (an awaitable<grpc::Status> that fills the response) on a new strand of
// `io` and finishes the call with its status. The task is cancelled when the client goes away.
// `make_task` is kept alive until the task has finished, so a capturing coroutine lambda is safe.
template <typename MakeTask>
grpc::ServerUnaryReactor* serve_unary(const Executor& io, MakeTask make_task) {
  auto state = std::make_shared<detail::ServerCallState>(asio::make_strand(io));
  auto* reactor = new detail::UnaryReactor(state);
  auto task_owner = std::make_shared<MakeTask>(std::move(make_task));
  asio::co_spawn(state->strand, (*task_owner)(),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [reactor, state, task_owner](std::exception_ptr error, grpc::Status status) {
                       reactor->Finish(detail::status_from(error, std::move(status)));
                     }));
  return reactor;
}

namespace detail {

// Parameters of a coroutine live in its frame: the handler and the request stay valid across
// every suspension.
template <typename Request, typename Handler>
asio::awaitable<grpc::Status> run_unary_message(Handler handler, Request request,
                                                grpc::CallbackServerContext* context,
                                                grpc::ByteBuffer* response_bytes) {
  auto response = co_await handler(std::move(request), *context);
  if (!response.ok()) co_return std::move(response).take_status();
  co_return encode(*response, response_bytes);
}

}  // namespace detail

// The typed form: decodes the request (refusing it with the dispatch statuses), runs
// `handler(Request, ServerContext&)` -> awaitable<StatusOr<Response>>, encodes the answer.
template <typename Request, typename Handler>
grpc::ServerUnaryReactor* serve_unary_message(const Executor& io, grpc::CallbackServerContext* context,
                                              const grpc::ByteBuffer* request_bytes,
                                              grpc::ByteBuffer* response_bytes, Handler handler) {
  Request request;
  if (auto status = decode_request(request_bytes, &request); !status.ok()) {
    return finish_now(context, std::move(status));
  }
  return serve_unary(io, [context, response_bytes, handler = std::move(handler),
                          request = std::move(request)]() mutable {
    return detail::run_unary_message<Request>(std::move(handler), std::move(request), context,
                                              response_bytes);
  });
}

// The agent's side of a server-streaming call, as its handler sees it.
class ServerWriter {
 public:
  // Sends one message; false when the call is gone (cancelled or broken).
  asio::awaitable<bool> write(grpc::ByteBuffer message);

  struct Impl;
  explicit ServerWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts `make_task(ServerWriter)` -> awaitable<grpc::Status> for a server-streaming call; the
// function is kept alive until its task has finished.
using ServerWriteTask = std::function<asio::awaitable<grpc::Status>(ServerWriter)>;
grpc::ServerWriteReactor<grpc::ByteBuffer>* serve_server_stream(const Executor& io,
                                                                ServerWriteTask make_task);

// Both directions of a bidirectional call, as its handler sees them.
class ServerStream {
 public:
  // The next message from the client; nullopt when the client has half-closed or is gone.
  asio::awaitable<std::optional<grpc::ByteBuffer>> read();
  // Sends one message; false when the call is gone.
  asio::awaitable<bool> write(grpc::ByteBuffer message);

  struct Impl;
  explicit ServerStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts `make_task(ServerStream)` for a bidirectional call; kept alive like the above.
using ServerStreamTask = std::function<asio::awaitable<grpc::Status>(ServerStream)>;
grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* serve_bidi(const Executor& io,
                                                                        ServerStreamTask make_task);

// ---------------------------------------------------------------------------------------------
// Client side.

namespace detail {

template <typename Request, typename Response, typename Handler>
struct UnaryOp {
  explicit UnaryOp(Handler h) : handler(std::move(h)) {}
  grpc::ClientContext context;
  Request request;
  Response response;
  Handler handler;
};

}  // namespace detail

// Starts a unary call of `method` (a full path, e.g. "/tarvex.store.v1.Store/Noop"; it must
// outlive the call, so pass a constant) and completes with the status and the response.
// Cancelling the awaiting operation cancels the call; completion still waits for gRPC's answer.
template <typename Response, typename Request, typename CompletionToken>
auto async_unary_call(std::shared_ptr<grpc::Channel> channel, const char* method, Request request,
                      CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(grpc::Status, Response)>(
      [](auto handler, std::shared_ptr<grpc::Channel> channel, const char* method, Request request) {
        using Op = detail::UnaryOp<Request, Response, decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler));
        op->request = std::move(request);
        if (slot.is_connected()) {
          slot.assign([op](asio::cancellation_type) { op->context.TryCancel(); });
        }
        // The call is outstanding work: its context keeps running until gRPC reports.
        auto work = std::make_shared<decltype(asio::make_work_guard(asio::get_associated_executor(op->handler)))>(
            asio::get_associated_executor(op->handler));
        grpc::TemplatedGenericStub<Request, Response> stub(std::move(channel));
        // The callback hands its references on to the posted completion: the last reference to
        // the operation (its context holds the channel) must never drop on a gRPC thread, where
        // releasing the last channel would shut gRPC's callback queue down from its own thread.
        stub.UnaryCall(&op->context, method, grpc::StubOptions(), &op->request, &op->response,
                       [op, work](grpc::Status status) mutable {
                         auto executor = asio::get_associated_executor(op->handler);
                         asio::post(executor, [op = std::move(op), work = std::move(work),
                                               status = std::move(status)]() mutable {
                           // The slot handler holds `op`; drop it before completing.
                           asio::get_associated_cancellation_slot(op->handler).clear();
                           auto handler = std::move(op->handler);
                           std::move(handler)(std::move(status), std::move(op->response));
                         });
                       });
      },
      token, std::move(channel), method, std::move(request));
}

// Awaits a unary backend call; a failure status comes back as it is, unchanged.
template <typename Response, typename Request>
asio::awaitable<StatusOr<Response>> unary_call(std::shared_ptr<grpc::Channel> channel,
                                               const char* method, Request request) {
  auto call_op = async_unary_call<Response>(std::move(channel), method, std::move(request),
                                           asio::as_tuple(asio::use_awaitable));
  auto [status, response] = co_await std::move(call_op);
  if (!status.ok()) co_return std::move(status);
  co_return std::move(response);
}

// A server-streaming backend call read message by message. Dropping the reader cancels a call
// that has not ended; the call's resources stay alive until gRPC reports its end.
template <typename Response>
class ClientStreamReader {
 public:
  template <typename Request>
  static ClientStreamReader start(std::shared_ptr<grpc::Channel> channel, const char* method,
                                  Request request, Executor fallback);

  ClientStreamReader(ClientStreamReader&&) noexcept = default;
  ClientStreamReader& operator=(ClientStreamReader&&) noexcept = default;
  ~ClientStreamReader() {
    if (impl_) {
      impl_->context.TryCancel();
      impl_->release_hold();
    }
  }

  // The next message; nullopt at the end of the stream (then `finish` gives the status).
  asio::awaitable<std::optional<Response>> read();
  // The call's final status, once the stream has ended.
  asio::awaitable<grpc::Status> finish();
  void cancel() {
    impl_->context.TryCancel();
    impl_->release_hold();
  }

 private:
  struct Impl : grpc::ClientReadReactor<Response> {
    explicit Impl(Executor fallback)
        : read_done(fallback), done(fallback), executor(fallback), work(asio::make_work_guard(fallback)) {}

    void OnReadDone(bool ok) override { read_done.complete(ok); }
    void OnDone(const grpc::Status& s) override {
      std::shared_ptr<Impl> keep;
      {
        std::lock_guard lock(mu);
        status = s;
        keep = std::move(self);
      }
      done.complete(true);
      // gRPC's reference may be the last one, and the context holds the channel: it is released
      // on the runtime's thread, never on gRPC's (see async_unary_call). The call counts as
      // outstanding work until then.
      auto guard = std::move(work);
      asio::post(executor, [keep = std::move(keep), guard = std::move(guard)] {});
    }

    // Reads are started from the coroutine, outside any reaction: the hold keeps gRPC from
    // ending the call (OnDone) between two reads. Released once reading is over.
    void release_hold() {
      if (held) {
        held = false;
        this->RemoveHold();
      }
    }

    grpc::ClientContext context;
    std::unique_ptr<google::protobuf::MessageLite> request;
    Response message;
    detail::PendingHandler read_done;
    detail::PendingHandler done;
    std::mutex mu;
    std::optional<grpc::Status> status;
    std::shared_ptr<Impl> self;  // gRPC's reference: released in OnDone
    Executor executor;
    std::optional<asio::executor_work_guard<Executor>> work;  // until OnDone
    bool ended = false;
    bool held = true;
  };

  explicit ClientStreamReader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

template <typename Response>
template <typename Request>
ClientStreamReader<Response> ClientStreamReader<Response>::start(std::shared_ptr<grpc::Channel> channel,
                                                                 const char* method, Request request,
                                                                 Executor fallback) {
  auto impl = std::make_shared<Impl>(std::move(fallback));
  impl->self = impl;
  auto owned_request = std::make_unique<Request>(std::move(request));
  const Request* request_ptr = owned_request.get();
  impl->request = std::move(owned_request);
  grpc::internal::ClientCallbackReaderFactory<Response>::Create(
      channel.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::SERVER_STREAMING),
      &impl->context, request_ptr, impl.get());
  impl->AddHold();
  impl->StartCall();
  return ClientStreamReader(std::move(impl));
}

template <typename Response>
asio::awaitable<std::optional<Response>> ClientStreamReader<Response>::read() {
  if (impl_->ended) co_return std::nullopt;
  // g++ 12 destroys a lambda temporary inside a co_await expression twice: name the operation
  // first, then await it (the same pattern throughout the bridge).
  auto read_op = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [impl = impl_](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([impl](asio::cancellation_type) { impl->context.TryCancel(); });
        }
        impl->read_done.set(std::move(handler));
        impl->StartRead(&impl->message);
      },
      asio::use_awaitable);
  bool ok = co_await std::move(read_op);
  if (!ok) {
    impl_->ended = true;
    impl_->release_hold();
    co_return std::nullopt;
  }
  co_return std::move(impl_->message);
}

template <typename Response>
asio::awaitable<grpc::Status> ClientStreamReader<Response>::finish() {
  impl_->release_hold();
  Impl* impl = impl_.get();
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

}  // namespace tarvex::bridge
