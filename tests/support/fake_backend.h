// An in-process stand-in for the Store and Reconfig backends: real gRPC on loopback, answers scripted by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace tarvex::testing {

// Full paths of the methods the server calls.
inline constexpr std::string_view kStoreNoop = "/tarvex.store.v1.Store/Noop";
inline constexpr std::string_view kFindDevice = "/tarvex.store.v1.Store/FindDevice";
inline constexpr std::string_view kFindDevices = "/tarvex.store.v1.Store/FindDevices";
inline constexpr std::string_view kCreateDevice = "/tarvex.store.v1.Store/CreateDevice";
inline constexpr std::string_view kUpdateDevice = "/tarvex.store.v1.Store/UpdateDevice";
inline constexpr std::string_view kLocateDevice = "/tarvex.store.v1.Store/LocateDevice";
inline constexpr std::string_view kTrackActiveDevice = "/tarvex.store.v1.Store/TrackActiveDevice";
inline constexpr std::string_view kFindDeviceConfig = "/tarvex.store.v1.Store/FindDeviceConfig";
inline constexpr std::string_view kFindFileInfo = "/tarvex.store.v1.Store/FindFileInfo";
inline constexpr std::string_view kStreamDownloadedFile = "/tarvex.store.v1.Store/StreamDownloadedFile";
inline constexpr std::string_view kStoreMetrics = "/tarvex.store.v1.Store/StoreMetrics";
inline constexpr std::string_view kFindChassis = "/tarvex.store.v1.Store/FindChassis";
inline constexpr std::string_view kFindPlan = "/tarvex.store.v1.Store/FindPlan";
inline constexpr std::string_view kFindServiceInstances = "/tarvex.store.v1.Store/FindServiceInstances";
inline constexpr std::string_view kUpsertRedfishComputerSystem =
    "/tarvex.store.v1.Store/UpsertRedfishComputerSystem";
inline constexpr std::string_view kUpsertRedfishEthernetInterfaces =
    "/tarvex.store.v1.Store/UpsertRedfishEthernetInterfaces";
inline constexpr std::string_view kReconfigNoop = "/tarvex.reconfig.v1.Reconfig/Noop";
inline constexpr std::string_view kReconfigureDevice = "/tarvex.reconfig.v1.Reconfig/ReconfigureDevice";

// What the fake sends for one call: messages in order, then the status.
struct Answer {
  // Serialized messages: one for a unary method, any number of chunks for a stream. An OK answer without a
  // message to a unary method is allowed, to test how the caller copes with it.
  std::vector<std::string> messages{};
  grpc::Status status = grpc::Status::OK;
  // Waited before the first message (or before the status when there is none).
  std::chrono::milliseconds delay{0};
  // Waited before each message after the first.
  std::chrono::milliseconds per_message_delay{0};

  static Answer of(const google::protobuf::Message& message);
  static Answer failure(grpc::StatusCode code, std::string message);
  static Answer stream(std::vector<std::string> chunks, grpc::Status final_status = grpc::Status::OK);
};

// One call as the fake received it.
struct Call {
  std::string method{};   // full path, e.g. "/tarvex.store.v1.Store/FindDevices"
  std::string request{};  // serialized request; empty if the client sent none
  std::multimap<std::string, std::string> metadata{};
  // The client cancelled or went away (deadline, TryCancel, lost connection, server stopping) before the
  // answer was complete.
  bool cancelled = false;

  // Bytes that do not parse give an empty message, which the test's field checks then catch.
  template <class M>
  M request_as() const {
    M message;
    if (!message.ParseFromString(request)) message.Clear();
    return message;
  }
};

// Serves Store and Reconfig on one loopback port. Every method is answered, in this order of precedence, by
// the queue of pushed answers, then the handler or default set for it, then an empty OK answer (one empty
// message for a unary method, no chunks for a stream). Thread-safe; answers never block gRPC threads.
class FakeBackend {
 public:
  using Handler = std::function<Answer(const Call&)>;

  // Serves on 127.0.0.1:port; 0 picks a free port. Check serving() when asking for a fixed port.
  explicit FakeBackend(int port = 0);
  // Cancels the calls still in flight (their clients see UNAVAILABLE) and waits for them to finish.
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  bool serving() const;
  int port() const;
  std::string address() const;  // "127.0.0.1:<port>", for grpc::CreateChannel
  std::string url() const;      // "http://127.0.0.1:<port>", as the server's configuration names a backend

  void push_answer(std::string_view method, Answer answer);
  void set_default(std::string_view method, Answer answer);
  // For devstore-like behaviour. Runs on a gRPC thread, without the fake's lock held; it may call the fake.
  void set_handler(std::string_view method, Handler handler);

  std::vector<Call> calls() const;  // in the order they arrived
  std::vector<std::string> methods_called() const;
  void clear_calls();
  std::size_t in_flight() const;  // started, not yet finished

  // Each waits up to `timeout` and says whether the condition was reached.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const;  // at least n logged
  bool wait_for_cancelled(std::string_view method, std::chrono::milliseconds timeout) const;
  bool wait_for_in_flight(std::size_t n, std::chrono::milliseconds timeout) const;  // exactly n; 0 = idle

  // stop() cancels the calls in flight and releases the port; restart() serves again on the same port and
  // says whether it could bind it. Scripted answers and the log are kept across both.
  void stop();
  bool restart();

 private:
  struct State;
  class Reactor;
  class Service;

  bool start(int port);

  std::shared_ptr<State> state_;
  std::mutex lifecycle_mu_;  // serialises stop and restart; the getters below stay lock-free for handlers
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> port_{0};
  std::atomic<bool> serving_{false};
};

}  // namespace tarvex::testing
