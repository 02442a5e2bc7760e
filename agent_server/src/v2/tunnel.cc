// Tunnel: a session object per call, like a chat session: it owns the outbound queue, the stop
// state and the subscription, and starts the keep-alive, message-handler and subscribe tasks.
// Every task runs on the call's strand, so the session's state needs no lock. The call's own
// coroutine is the writer: it sends what the tasks queue, and ends once the session stops.
#include "v2/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "backend_methods.h"
#include "consts_redis.h"
#include "json/tunnel_json.h"
#include "logger.h"
#include "redis.h"
#include "tarvex/agent/v2/tunnel.pb.h"
#include "utf8.h"
#include "v2/entitlement.h"
#include "v2/handle_latest_redfish_computer_system.h"
#include "v2/handle_latest_redfish_ethernet_interfaces.h"

namespace tarvex::agent_server::v2::tunnel {
namespace {

namespace asio = boost::asio;
namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::string_view kTarget = "tarvex_agent_server_new::v2::tunnel";
constexpr std::size_t kOutboundCapacity = 10;

using Outbound = asio::experimental::concurrent_channel<void(boost::system::error_code, agent::TunnelServerToAgent)>;

std::string error_text(const grpc::Status& status) { return status.error_message(); }

// One outbox subscription; replaced (and closed) when the tunnel binds again.
struct Subscription {
  redis::Subscriber subscriber;
  bool replaced = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor executor, std::shared_ptr<const AgentGrpcServerV2> server, bridge::ServerStream stream,
          std::optional<std::string> user_id, Timing timing)
      : executor_(executor),
        server_(std::move(server)),
        stream_(std::move(stream)),
        user_id_(std::move(user_id)),
        timing_(timing),
        outbound_(executor, kOutboundCapacity),
        heartbeat_(executor) {}

  void start() {
    asio::co_spawn(executor_, keep_alive(shared_from_this()), asio::detached);
    asio::co_spawn(executor_, handle_messages(shared_from_this()), asio::detached);
  }

  // The call's own task: sends what is queued until the session stops, then what is still
  // queued, then lets the call end. Ending the call also ends a read the handler is waiting on.
  awaitable<grpc::Status> write_until_stopped() {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!stopped_) {
      auto [ec, message] = co_await outbound_.async_receive(asio::as_tuple(use_awaitable));
      if (ec) break;
      if (!co_await send(message)) break;
    }
    stop();
    agent::TunnelServerToAgent queued;
    while (outbound_.try_receive([&](boost::system::error_code ec, agent::TunnelServerToAgent m) {
      if (!ec) queued = std::move(m);
    })) {
      if (!co_await send(queued)) break;
    }
    outbound_.close();
    co_return grpc::Status::OK;
  }

 private:
  awaitable<bool> send(const agent::TunnelServerToAgent& message) {
    grpc::ByteBuffer bytes;
    if (!bridge::encode(message, &bytes).ok()) co_return false;
    bool ok = co_await stream_.write(std::move(bytes));
    co_return ok;
  }

  // Any task that ends stops the whole tunnel: the heartbeat and the subscription end at once,
  // the writer drains what is queued and ends the call.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    heartbeat_.cancel();
    if (subscription_) subscription_->subscriber.close();
    outbound_.cancel();
  }

  // Queues a message, waiting while the queue is full; an error when the tunnel is ending.
  awaitable<boost::system::error_code> queue(agent::TunnelServerToAgent message) {
    if (stopped_) co_return asio::experimental::error::channel_cancelled;
    auto [ec] = co_await outbound_.async_send(boost::system::error_code(), std::move(message),
                                              asio::as_tuple(use_awaitable));
    co_return ec;
  }

  std::uint64_t next_id() { return server_->message_counter->fetch_add(1); }

  static awaitable<void> keep_alive(std::shared_ptr<Session> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!self->stopped_) {
      agent::TunnelServerToAgent heartbeat;
      heartbeat.set_id(self->next_id());
      heartbeat.mutable_noop_request();
      if (auto ec = co_await self->queue(std::move(heartbeat))) {
        logging::debug(kTarget, "Failed sending heartbeat", {{"e", ec.message()}});
        break;
      }
      self->heartbeat_.expires_after(self->timing_.heartbeat_interval);
      co_await self->heartbeat_.async_wait(asio::as_tuple(use_awaitable));
    }
    self->stop();
    logging::debug(kTarget, "Terminating keep-alive task");
  }

  static awaitable<void> handle_messages(std::shared_ptr<Session> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      auto bytes = co_await self->stream_.read();
      if (!bytes) break;
      // Once the tunnel is stopping, what the agent still sends is dropped unprocessed.
      if (self->stopped_) break;
      agent::TunnelAgentToServer message;
      if (auto status = bridge::decode_request(&*bytes, &message); !status.ok()) {
        logging::debug(kTarget, "Error reading next message", {{"e", error_text(status)}});
        break;
      }
      if (!co_await self->handle_message(std::move(message))) break;
    }
    self->stop();
    logging::debug(kTarget, "Terminating message handler task");
  }

  // False when the message loop is to end.
  awaitable<bool> handle_message(agent::TunnelAgentToServer message) {
    if (message.has_response_to_id() && device_id_) {
      if (!co_await store_answer(message)) co_return true;
    }
    switch (message.message_type_case()) {
      case agent::TunnelAgentToServer::kNoopRequest: {
        agent::TunnelServerToAgent answer;
        answer.set_id(next_id());
        answer.set_response_to_id(message.id());
        answer.mutable_noop_response();
        if (auto ec = co_await queue(std::move(answer))) {
          logging::debug(kTarget, "Failed responding to noop", {{"e", ec.message()}});
          stop();
        }
        co_return true;
      }
      case agent::TunnelAgentToServer::kSetAgentIdRequest:
        co_return co_await bind(std::move(*message.mutable_set_agent_id_request()->mutable_agent_id()));
      case agent::TunnelAgentToServer::kGetRedfishComputerSystemResponse: {
        auto* response = message.mutable_get_redfish_computer_system_response();
        if (!agent_id_ || !response->has_redfish_computer_system()) {
          logging::debug(kTarget, "Ignoring Redfish ComputerSystem response without a bound device or a system");
          co_return true;
        }
        // The binding already checked the caller against the device.
        auto handling = handle_latest_redfish_computer_system::handle(
            server_->store_channel, server_->redis_pool, *agent_id_, std::move(*response->mutable_redfish_computer_system()));
        auto status = co_await std::move(handling);
        if (!status.ok()) {
          logging::error(kTarget, "Failed handling Redfish ComputerSystem response", {{"e", error_text(status)}});
        }
        co_return true;
      }
      case agent::TunnelAgentToServer::kGetRedfishEthernetInterfacesResponse: {
        if (!agent_id_) {
          logging::debug(kTarget, "Ignoring Redfish EthernetInterfaces response without a bound device");
          co_return true;
        }
        auto handling = handle_latest_redfish_ethernet_interfaces::handle(
            server_->store_channel, server_->redis_pool, *agent_id_,
            std::move(*message.mutable_get_redfish_ethernet_interfaces_response()->mutable_interfaces()));
        auto status = co_await std::move(handling);
        if (!status.ok()) {
          logging::error(kTarget, "Failed handling Redfish EthernetINterfaces response", {{"e", error_text(status)}});
        }
        co_return true;
      }
      default:
        co_return true;
    }
  }

  // False when the answer is not to be dispatched.
  awaitable<bool> store_answer(const agent::TunnelAgentToServer& message) {
    std::string error;
    auto text = proto::json::write(message, &error);
    if (!text) {
      logging::error(kTarget, "Failed marshaling agent response for Redis", {{"e", error}});
      co_return false;
    }
    auto key = consts::redis::inbox_key(*device_id_, message.response_to_id());
    auto status = co_await server_->redis_pool->set_ex(std::move(key), std::move(*text), timing_.answer_ttl);
    if (!status.ok()) {
      logging::error(kTarget, "Failed delivering agent response to Redis", {{"e", error_text(status)}});
      co_return false;
    }
    co_return true;
  }

  // Finds the device, checks that the caller may act for it, asks for its inventory and
  // subscribes to its outbox. False when the message loop is to end.
  awaitable<bool> bind(std::string agent_id) {
    store::FindDevicesRequest find;
    find.mutable_filter()->set_agent_id(agent_id);
    auto found = co_await backend::call(server_->store_channel, backend::store::kFindDevices, std::move(find));
    if (!found.ok()) {
      logging::warn(kTarget, "Failed looking for device matching agent id",
                    {{"e", error_text(found.status())}, {"agent_id", agent_id}});
      co_return false;
    }
    if (found->devices().empty()) co_return false;
    store::Device device = std::move(*found->mutable_devices(0));
    if (!co_await caller_entitled_to(device)) {
      logging::warn(kTarget, "Refused binding a tunnel to a device the caller is not entitled to",
                    {{"agent_id", agent_id}, {"device_id", device.id()}});
      co_return false;
    }
    agent_id_ = agent_id;
    device_id_ = device.id();

    agent::TunnelServerToAgent system_request;
    system_request.set_id(next_id());
    system_request.mutable_get_redfish_computer_system_request();
    if (auto ec = co_await queue(std::move(system_request))) {
      logging::error(kTarget, "Failed requesting Redfish ComputerSystem info", {{"e", ec.message()}});
    }
    agent::TunnelServerToAgent interfaces_request;
    interfaces_request.set_id(next_id());
    interfaces_request.mutable_get_redfish_ethernet_interfaces_request();
    if (auto ec = co_await queue(std::move(interfaces_request))) {
      logging::error(kTarget, "Failed requesting Redfish EthernetInterfaces info", {{"e", ec.message()}});
    }

    // A new binding ends the earlier subscription first, so no outbox message goes out twice.
    if (subscription_) {
      subscription_->replaced = true;
      subscription_->subscriber.close();
      subscription_.reset();
    }
    auto channel = consts::redis::outbox_channel(*device_id_);
    auto subscriber = co_await redis::Subscriber::subscribe(executor_, server_->redis_client, channel);
    if (!subscriber.ok()) {
      // A connection that cannot be made and a SUBSCRIBE that Redis refuses read differently.
      if (subscriber.status().error_code() == grpc::StatusCode::UNAVAILABLE) {
        logging::debug(kTarget, "Failed getting Redis pubsub",
                       {{"e", error_text(subscriber.status())}, {"agent_id", agent_id}});
      } else {
        logging::error(kTarget, "Failed subscribing to outbox",
                       {{"e", error_text(subscriber.status())}, {"agent_id", agent_id}});
      }
      co_return false;
    }
    if (stopped_) {
      subscriber->close();
      co_return false;
    }
    logging::debug(kTarget, "Subscribed", {{"channel_name", channel}});
    subscription_ = std::make_shared<Subscription>(Subscription{std::move(*subscriber)});
    asio::co_spawn(executor_, forward_outbox(shared_from_this(), subscription_), asio::detached);
    co_return true;
  }

  // Binding needs a caller named by the front end who owns the device or belongs to its team.
  awaitable<bool> caller_entitled_to(store::Device device) {
    if (!user_id_) co_return false;
    auto check = check_entitlement(server_->store_channel, std::move(device), *user_id_);
    auto status = co_await std::move(check);
    co_return status.ok();
  }

  static awaitable<void> forward_outbox(std::shared_ptr<Session> self, std::shared_ptr<Subscription> subscription) {
    co_await asio::this_coro::throw_if_cancelled(false);
    logging::trace(kTarget, "Spawning subscribe task");
    for (;;) {
      auto payload = co_await subscription->subscriber.next();
      if (!payload.ok()) break;
      if (!is_valid_utf8(*payload)) {
        logging::error(kTarget, "Failed accessing subscription item payload", {{"e", "the payload is not UTF-8 text"}});
        break;
      }
      agent::TunnelServerToAgent message;
      std::string error;
      if (!proto::json::read(*payload, &message, &error)) {
        logging::error(kTarget, "Failed decoding subscription item payload", {{"e", error}});
        break;
      }
      if (auto ec = co_await self->queue(std::move(message))) {
        logging::error(kTarget, "Failed forwarding subscription item message to agent", {{"e", ec.message()}});
        break;
      }
    }
    subscription->subscriber.close();
    // A subscription replaced by a newer binding ends alone; any other end stops the tunnel.
    if (!subscription->replaced) self->stop();
    logging::debug(kTarget, "Terminating subscribe task");
  }

  asio::any_io_executor executor_;
  std::shared_ptr<const AgentGrpcServerV2> server_;
  bridge::ServerStream stream_;
  std::optional<std::string> user_id_;
  Timing timing_;
  Outbound outbound_;
  asio::steady_timer heartbeat_;
  bool stopped_ = false;
  std::optional<std::string> agent_id_;
  std::optional<std::string> device_id_;
  std::shared_ptr<Subscription> subscription_;
};

}  // namespace

awaitable<grpc::Status> handle(std::shared_ptr<const AgentGrpcServerV2> server, bridge::ServerStream stream,
                               std::optional<std::string> user_id, Timing timing) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, std::move(server), std::move(stream), std::move(user_id), timing);
  session->start();
  auto status = co_await session->write_until_stopped();
  co_return status;
}

}  // namespace tarvex::agent_server::v2::tunnel
