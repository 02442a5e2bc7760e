// The agent's end of a Tunnel call as awaitables: the one place the simulator drives a client
// bidirectional reactor (unary and server-streaming calls go through the platform bridge).
//
//   auto tunnel = TunnelStream::open(channel, executor);
//   co_await tunnel.write(hello);                 // false once the call is gone
//   while (auto message = co_await tunnel.read()) { ... }
//   grpc::Status status = co_await tunnel.finish();
//
// Cancelling an awaiting operation cancels the call; the reactor and its context live until
// gRPC reports the end (OnDone), whoever drops the TunnelStream first.
#pragma once

#include <grpcpp/grpcpp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "tarvex/agent/v2/tunnel.pb.h"

namespace tarvex::agent_sim {

class TunnelStream {
 public:
  static TunnelStream open(const std::shared_ptr<grpc::Channel>& channel, boost::asio::any_io_executor executor);

  TunnelStream(TunnelStream&&) noexcept = default;
  TunnelStream& operator=(TunnelStream&&) noexcept = default;
  // Cancels a call that has not ended.
  ~TunnelStream();

  // The next message from the server; nullopt once the stream has ended (then `finish`).
  boost::asio::awaitable<std::optional<agent::v2::TunnelServerToAgent>> read();
  // Sends one message; at most one write at a time. False when the call is gone.
  boost::asio::awaitable<bool> write(agent::v2::TunnelAgentToServer message);
  // The call's final status; a call whose stream has not ended is cancelled first.
  boost::asio::awaitable<grpc::Status> finish();

  struct Impl;

 private:
  explicit TunnelStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::agent_sim
