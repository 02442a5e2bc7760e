// Server reactors and status helpers of the gRPC/Asio bridge.
#include "grpc_bridge.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <atomic>

namespace tarvex::bridge {

// Gives OUT_OF_RANGE with both sizes in the message, e.g. "found 5000000 bytes, the limit is:
// 4194304 bytes".
grpc::Status request_too_large(std::size_t bytes) {
  return {grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                      bytes, kMaxRequestBytes)};
}

// The ownership flag that Serialize reports is ignored.
grpc::Status encode(const google::protobuf::MessageLite& message, grpc::ByteBuffer* out) {
  bool own_buffer = false;
  return grpc::SerializationTraits<google::protobuf::MessageLite>::Serialize(message, out, &own_buffer);
}

// Checks run in order: missing buffer, then size, then decoding, so an oversized request is
// refused without being parsed.
grpc::Status decode_request(const grpc::ByteBuffer* request, google::protobuf::MessageLite* out) {
  if (request == nullptr || !request->Valid()) {
    return {grpc::StatusCode::INTERNAL, "Missing request message."};
  }
  if (request->Length() > kMaxRequestBytes) return request_too_large(request->Length());
  grpc::ByteBuffer copy(*request);  // shares the slices; Deserialize consumes its argument
  auto status = grpc::SerializationTraits<google::protobuf::MessageLite>::Deserialize(&copy, out);
  if (!status.ok()) {
    // The parser's own error is dropped; only the expected message type is named.
    return {grpc::StatusCode::INTERNAL,
            fmt::format("failed to decode Protobuf message: {}", out->GetTypeName())};
  }
  return status;
}

// Finishes the call through the context's default reactor on the calling thread, with no coroutine
// or strand involved.
grpc::ServerUnaryReactor* finish_now(grpc::CallbackServerContext* context, grpc::Status status) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

namespace detail {

// Without an exception the coroutine's status is used unchanged; an Asio operation_aborted, raised
// when a suspended operation is cancelled, becomes CANCELLED, and any other exception becomes
// INTERNAL.
grpc::Status status_from(std::exception_ptr error, grpc::Status status) {
  if (!error) return status;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      return {grpc::StatusCode::CANCELLED, "Cancelled"};
    }
    return {grpc::StatusCode::INTERNAL, e.what()};
  } catch (const std::exception& e) {
    return {grpc::StatusCode::INTERNAL, e.what()};
  } catch (...) {
    return {grpc::StatusCode::INTERNAL, "handler failed"};
  }
}

// Starts one operation on a reactor and awaits its completion on the coroutine's executor.
template <typename Start>
asio::awaitable<bool> await_reactor_op(PendingHandler& pending, Start start) {
  // The handler is stored before start() issues the gRPC operation, so a completion reported at
  // once by gRPC already finds it.
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&pending, start = std::move(start)](auto handler) mutable {
        pending.set(std::move(handler));
        start();
      },
      asio::use_awaitable);
}

}  // namespace detail

struct ServerWriter::Impl final : grpc::ServerWriteReactor<grpc::ByteBuffer> {
  explicit Impl(std::shared_ptr<detail::ServerCallState> s) : state(std::move(s)), write_done(state->strand) {}

  void OnWriteDone(bool ok) override { write_done.complete(ok); }
  void OnCancel() override { state->cancel_from_grpc(state); }
  void OnDone() override {
    // Dropping the self-reference ends gRPC's ownership; the ServerWriter and the spawn completion
    // may still hold Impl, which is freed with the last of them.
    auto keep = std::move(self);  // gRPC is done with the reactor; handles may still hold it
  }

  std::shared_ptr<detail::ServerCallState> state;
  detail::PendingHandler write_done;
  grpc::ByteBuffer out;
  // Set by the completion before Finish, so any later write returns false instead of starting a
  // gRPC write.
  std::atomic<bool> finished{false};
  // Owning the task function keeps a capturing coroutine lambda alive for as long as its coroutine
  // runs.
  ServerWriteTask task;
  std::shared_ptr<Impl> self;
};

// g++ 12 destroys a lambda temporary inside a co_await expression twice: each operation is
// named first, then awaited.
asio::awaitable<bool> ServerWriter::write(grpc::ByteBuffer message) {
  if (impl_->finished) co_return false;
  // The buffer must stay put until OnWriteDone, so only one write may be outstanding at a time.
  impl_->out = std::move(message);
  auto write_op = detail::await_reactor_op(impl_->write_done, [impl = impl_] { impl->StartWrite(&impl->out); });
  bool ok = co_await std::move(write_op);
  co_return ok;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* serve_server_stream(const Executor& io, ServerWriteTask make_task) {
  auto state = std::make_shared<detail::ServerCallState>(asio::make_strand(io));
  auto impl = std::make_shared<ServerWriter::Impl>(state);
  // The self-reference is set before the coroutine starts, so gRPC's ownership exists before any
  // callback can fire.
  impl->self = impl;
  impl->task = std::move(make_task);
  asio::co_spawn(state->strand, impl->task(ServerWriter(impl)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [impl](std::exception_ptr error, grpc::Status status) {
                                                impl->finished = true;
                                                // Runs once, after the coroutine returns or throws,
                                                // so Finish is called exactly once per call.
                                                impl->Finish(detail::status_from(error, std::move(status)));
                                              }));
  return impl.get();
}

struct ServerStream::Impl final : grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  explicit Impl(std::shared_ptr<detail::ServerCallState> s)
      : state(std::move(s)), read_done(state->strand), write_done(state->strand) {}

  void OnReadDone(bool ok) override { read_done.complete(ok); }
  void OnWriteDone(bool ok) override { write_done.complete(ok); }
  void OnCancel() override { state->cancel_from_grpc(state); }
  void OnDone() override { auto keep = std::move(self); }

  std::shared_ptr<detail::ServerCallState> state;
  detail::PendingHandler read_done;
  detail::PendingHandler write_done;
  grpc::ByteBuffer in;
  grpc::ByteBuffer out;
  std::atomic<bool> finished{false};
  // Touched only by read(), on the coroutine's strand; once a read has failed, later reads return
  // nullopt without starting another gRPC read.
  bool read_closed = false;
  ServerStreamTask task;
  std::shared_ptr<Impl> self;
};

asio::awaitable<std::optional<grpc::ByteBuffer>> ServerStream::read() {
  if (impl_->finished || impl_->read_closed) co_return std::nullopt;
  auto read_op = detail::await_reactor_op(impl_->read_done, [impl = impl_] { impl->StartRead(&impl->in); });
  bool ok = co_await std::move(read_op);
  if (!ok) {
    impl_->read_closed = true;
    co_return std::nullopt;
  }
  // Moving out of `in` leaves it ready to receive the next StartRead.
  co_return std::move(impl_->in);
}

asio::awaitable<bool> ServerStream::write(grpc::ByteBuffer message) {
  if (impl_->finished) co_return false;
  impl_->out = std::move(message);
  auto write_op = detail::await_reactor_op(impl_->write_done, [impl = impl_] { impl->StartWrite(&impl->out); });
  bool ok = co_await std::move(write_op);
  co_return ok;
}

// Set up like serve_server_stream, but with separate pending read and write handlers, so one read
// and one write can be outstanding together.
grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* serve_bidi(const Executor& io,
                                                                        ServerStreamTask make_task) {
  auto state = std::make_shared<detail::ServerCallState>(asio::make_strand(io));
  auto impl = std::make_shared<ServerStream::Impl>(state);
  impl->self = impl;
  impl->task = std::move(make_task);
  asio::co_spawn(state->strand, impl->task(ServerStream(impl)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [impl](std::exception_ptr error, grpc::Status status) {
                                                impl->finished = true;
                                                impl->Finish(detail::status_from(error, std::move(status)));
                                              }));
  return impl.get();
}

}  // namespace tarvex::bridge
