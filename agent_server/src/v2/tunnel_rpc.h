// TunnelRpc: one request relayed to a device's agent through Redis, and its answer awaited.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "status_or.h"
#include "tarvex/agent/v2/tunnel.pb.h"
#include "v2/mod.h"

namespace tarvex::agent_server::v2::tunnel_rpc {

// The time constants keep their production values; tests shorten them.
struct Timing {
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds answer_wait{60000};
};

boost::asio::awaitable<StatusOr<tarvex::agent::v2::TunnelRpcResponse>> handle(
    std::shared_ptr<const AgentGrpcServerV2> server, Request<tarvex::agent::v2::TunnelRpcRequest> request,
    Timing timing = {});

// Polls the device's inbox for the answer to message `id` until the wait runs out.
boost::asio::awaitable<StatusOr<tarvex::agent::v2::TunnelRpcResponse>> get_response(
    std::shared_ptr<const AgentGrpcServerV2> server, std::string device_id, std::uint64_t id, Timing timing);

}  // namespace tarvex::agent_server::v2::tunnel_rpc
