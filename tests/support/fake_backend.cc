// The fake backend: one generic callback service answering every path from the scripted tables.
#include "fake_backend.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "tarvex/reconfig/v1/reconfig_service.pb.h"
#include "tarvex/store/v1/store_service.pb.h"

namespace tarvex::testing {

namespace {

// How long the destructor and stop() wait for cancelled calls to finish; they finish at once unless a test
// handler blocks.
constexpr std::chrono::seconds kShutdownWait{10};

// "/pkg.Service/Method" -> whether the schema declares a server stream. Unknown paths count as unary.
bool is_server_streaming(std::string_view path) {
  // Naming a message of each service file links its descriptors into the generated pool.
  const auto* pool = tarvex::store::v1::NoopRequest::descriptor()->file()->pool();
  (void)tarvex::reconfig::v1::NoopRequest::descriptor();
  if (path.size() < 2 || path.front() != '/') return false;
  std::string name(path.substr(1));
  const auto slash = name.find('/');
  if (slash == std::string::npos) return false;
  name[slash] = '.';
  const auto* method = pool->FindMethodByName(name);
  return method != nullptr && method->server_streaming();
}

Answer empty_answer(std::string_view path) {
  if (is_server_streaming(path)) return Answer{};
  return Answer{.messages = {std::string()}};
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

Answer Answer::of(const google::protobuf::Message& message) {
  return Answer{.messages = {message.SerializeAsString()}};
}

Answer Answer::failure(grpc::StatusCode code, std::string message) {
  return Answer{.status = grpc::Status(code, std::move(message))};
}

Answer Answer::stream(std::vector<std::string> chunks, grpc::Status final_status) {
  return Answer{.messages = std::move(chunks), .status = std::move(final_status)};
}

// The tables and the log, shared with the reactors so that a late reactor never sees a dead backend.
struct FakeBackend::State {
  struct Logged {
    std::uint64_t id;
    Call call;
  };

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<Logged> log;
  std::uint64_t next_id = 0;
  std::map<std::string, std::deque<Answer>, std::less<>> queued;
  std::map<std::string, Handler, std::less<>> handlers;
  std::size_t in_flight = 0;

  std::uint64_t log_call(Call call) {
    std::lock_guard lock(mu);
    const auto id = next_id++;
    log.push_back(Logged{id, std::move(call)});
    changed.notify_all();
    return id;
  }

  void mark_cancelled(std::uint64_t id) {
    std::lock_guard lock(mu);
    // The entry is gone if the test cleared the log meanwhile.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->id == id) {
        it->call.cancelled = true;
        break;
      }
    }
    changed.notify_all();
  }

  Answer answer_for(const Call& call) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      if (auto q = queued.find(call.method); q != queued.end() && !q->second.empty()) {
        Answer answer = std::move(q->second.front());
        q->second.pop_front();
        return answer;
      }
      if (auto h = handlers.find(call.method); h != handlers.end()) handler = h->second;
    }
    return handler ? handler(call) : empty_answer(call.method);
  }

  void call_started() {
    std::lock_guard lock(mu);
    ++in_flight;
    changed.notify_all();
  }

  void call_done() {
    std::lock_guard lock(mu);
    --in_flight;
    changed.notify_all();
  }
};

// One call: read the request, log it, then walk the answer one step at a time. Exactly one step (read, alarm
// or write) is pending at any moment, and each step's completion starts the next, so only OnCancel runs
// concurrently with the rest; `mu_` orders it against the alarm and the log entry.
class FakeBackend::Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(std::shared_ptr<State> state, grpc::GenericCallbackServerContext* context)
      : state_(std::move(state)), method_(context->method()) {
    for (const auto& [key, value] : context->client_metadata()) {
      metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    state_->call_started();
    StartRead(&request_);
  }

 private:
  void OnReadDone(bool ok) override {
    // Without a request (the client left, or closed without sending) the call is still logged, so that
    // waits on the log see it.
    Call call{.method = method_,
              .request = ok ? to_string(request_) : std::string(),
              .metadata = std::move(metadata_)};
    {
      std::lock_guard lock(mu_);
      call.cancelled = cancelled_;
      id_ = state_->log_call(call);
      logged_ = true;
    }
    // A call that is already over does not use up a scripted answer.
    if (call.cancelled) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled before the request arrived"));
      return;
    }
    answer_ = state_->answer_for(call);
    advance();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    advance();
  }

  void OnCancel() override {
    bool logged = false;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      logged = logged_;
      // The alarm's callback still runs (with false) and finishes the call.
      if (alarm_pending_) alarms_.back().Cancel();
    }
    if (logged) state_->mark_cancelled(id_);
  }

  void OnDone() override {
    auto state = std::move(state_);
    delete this;
    state->call_done();
  }

  void advance() {
    const std::size_t total = answer_.messages.size();
    std::chrono::milliseconds wait{0};
    if (next_ == 0) {
      wait = answer_.delay;
    } else if (next_ < total) {
      wait = answer_.per_message_delay;
    }
    if (wait.count() > 0 && !waited_) {
      waited_ = true;
      if (!arm(wait)) Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled during the delay"));
      return;
    }
    waited_ = false;
    if (cancelled()) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    if (next_ < total) {
      grpc::Slice slice(answer_.messages[next_++]);
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&response_);
      return;
    }
    Finish(answer_.status);
  }

  // Sets an alarm that calls advance(); false if the call is already cancelled. Set and Cancel both happen
  // under `mu_`, so a cancel can never slip in before the alarm exists.
  bool arm(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    alarm_pending_ = true;
    // A fresh alarm per wait: the previous one may still be inside its own callback.
    alarms_.emplace_back().Set(std::chrono::system_clock::now() + wait, [this](bool) {
      {
        std::lock_guard inner(mu_);
        alarm_pending_ = false;
      }
      advance();
    });
    return true;
  }

  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  std::shared_ptr<State> state_;
  const std::string method_;
  std::multimap<std::string, std::string> metadata_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  Answer answer_;
  std::size_t next_ = 0;  // index of the next message to write
  bool waited_ = false;   // the wait before that message is already over

  std::mutex mu_;
  bool cancelled_ = false;
  bool logged_ = false;
  std::uint64_t id_ = 0;
  bool alarm_pending_ = false;
  std::deque<grpc::Alarm> alarms_;
};

// A generic service can serve one server only, so each start makes a new one.
class FakeBackend::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(state_, context);
  }

 private:
  std::shared_ptr<State> state_;
};

FakeBackend::FakeBackend(int port) : state_(std::make_shared<State>()) {
  std::lock_guard lock(lifecycle_mu_);
  start(port);
}

FakeBackend::~FakeBackend() { stop(); }

bool FakeBackend::start(int port) {
  auto service = std::make_unique<Service>(state_);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &selected);
  // Without port reuse, a restart that cannot have its port back fails instead of sharing it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterCallbackGenericService(service.get());
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) return false;
  service_ = std::move(service);
  server_ = std::move(server);
  port_ = selected;
  serving_ = true;
  return true;
}

void FakeBackend::stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!server_) return;
  serving_ = false;
  // A deadline of now cancels every call in flight at once; Shutdown then waits for their reactors.
  server_->Shutdown(std::chrono::system_clock::now());
  wait_for_in_flight(0, kShutdownWait);
  server_.reset();
  service_.reset();
}

bool FakeBackend::restart() {
  std::lock_guard lock(lifecycle_mu_);
  if (server_) return true;
  if (port_ == 0) return false;
  return start(port_);
}

bool FakeBackend::serving() const { return serving_; }

int FakeBackend::port() const { return port_; }

std::string FakeBackend::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::string FakeBackend::url() const { return "http://" + address(); }

void FakeBackend::push_answer(std::string_view method, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->queued[std::string(method)].push_back(std::move(answer));
}

void FakeBackend::set_default(std::string_view method, Answer answer) {
  set_handler(method, [answer = std::move(answer)](const Call&) { return answer; });
}

void FakeBackend::set_handler(std::string_view method, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[std::string(method)] = std::move(handler);
}

std::vector<Call> FakeBackend::calls() const {
  std::lock_guard lock(state_->mu);
  std::vector<Call> out;
  out.reserve(state_->log.size());
  for (const auto& entry : state_->log) out.push_back(entry.call);
  return out;
}

std::vector<std::string> FakeBackend::methods_called() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  out.reserve(state_->log.size());
  for (const auto& entry : state_->log) out.push_back(entry.call.method);
  return out;
}

void FakeBackend::clear_calls() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

std::size_t FakeBackend::in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

bool FakeBackend::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

bool FakeBackend::wait_for_cancelled(std::string_view method, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& entry : state_->log) {
      if (entry.call.method == method && entry.call.cancelled) return true;
    }
    return false;
  });
}

bool FakeBackend::wait_for_in_flight(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->in_flight == n; });
}

}  // namespace tarvex::testing
