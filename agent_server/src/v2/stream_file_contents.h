// StreamFileContents: one file's bytes, relayed chunk for chunk from the store's stream to the agent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "grpc_bridge.h"
#include "mod.h"
#include "tarvex/agent/v2/file_ops.pb.h"

namespace tarvex::agent_server::v2::stream_file_contents {

// Items that may wait between the store's stream and the agent's. While the queue is full the relay
// stops reading from the store, and the transport's flow control slows the store down.
inline constexpr std::size_t kQueueCapacity = 128;

// The writer loop of one download: opens the store's stream, hands it to a relay task running on
// `io`, and sends the agent what the relay queues until it queues the end of the stream.
boost::asio::awaitable<grpc::Status> handle(std::shared_ptr<const AgentGrpcServerV2> server, bridge::Executor io,
                                            agent::v2::StreamFileContentsRequest request,
                                            bridge::ServerWriter writer);

// What the relays of this process have done, so that tests can check the queue bound and the end
// of a relay by waiting for events rather than timing anything.
struct RelayObservations {
  std::size_t most_queued = 0;  // the most chunks ever waiting in one queue
  std::size_t ended = 0;        // relay tasks that have ended and dropped their store call
};
RelayObservations observed_relays();
// Waits until `reached` holds for the observations, or `timeout` passes; says which.
bool wait_for_observed_relays(const std::function<bool(const RelayObservations&)>& reached,
                              std::chrono::milliseconds timeout);
// Starts `most_queued` again from zero.
void reset_most_queued();

}  // namespace tarvex::agent_server::v2::stream_file_contents
