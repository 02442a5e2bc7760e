// The one service object behind the Agent service: shared, read-only handles to the backends.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server_context.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "redis.h"
#include "redis_url.h"

namespace tarvex::agent_server::v2 {

// A request as a handler receives it: the decoded message and the call it came with (request
// metadata; valid until the handler returns).
template <typename Message>
struct Request {
  Message message;
  const grpc::CallbackServerContext& context;
};

using MessageCounter = std::atomic<std::uint64_t>;

// Ids of messages that this process originates on tunnels. Consecutive within the process; the
// start is a random prefix in the high bits (below 2^63) plus one, so that processes sharing one
// Redis do not hand out the same id for the same device.
std::shared_ptr<MessageCounter> new_message_counter();

struct AgentGrpcServerV2 {
  RedisClient redis_client;
  // Persistent connections for SET, PUBLISH, GETDEL and locks; subscriptions open their own.
  std::shared_ptr<redis::Pool> redis_pool;
  std::shared_ptr<MessageCounter> message_counter;
  std::shared_ptr<grpc::Channel> reconfig_channel;
  std::shared_ptr<grpc::Channel> store_channel;
};

}  // namespace tarvex::agent_server::v2
