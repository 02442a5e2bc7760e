// Tests of the fake backend, driven through the generated client stubs over loopback.
#include "fake_backend.h"

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "tarvex/reconfig/v1/reconfig_service.grpc.pb.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace tarvex::testing {
namespace {

namespace store = tarvex::store::v1;
namespace reconfig = tarvex::reconfig::v1;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Long enough never to be reached by a healthy test, short enough that a broken one ends.
constexpr auto kWait = 10s;
// An answer delay that no test waits out: the call can only end by being cancelled.
constexpr auto kForever = std::chrono::milliseconds(1h);

// Exercises FakeBackend over real loopback gRPC through the generated Store and Reconfig stubs.
// Tests script answers with push_answer, set_default or set_handler, make calls, then inspect
// calls(), methods_called(), in_flight() and the wait_for_ helpers. The fixture owns one backend
// plus a channel and two stubs built from it, and the channel reads the backend's address, so
// member order matters. Cancellation tests give an answer a kForever delay, so the call can only
// end through a deadline, TryCancel, stop() or destruction; they then check that the backend
// logged the call as cancelled and went idle. Two standalone tests check the path constants
// against the generated descriptor pool and run a thousand concurrent asynchronous calls.
std::shared_ptr<grpc::Channel> channel_to(const FakeBackend& backend) {
  grpc::ChannelArguments args;
  // Reconnect quickly after restart() instead of after the default one-second backoff.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  // Capping the maximum too keeps later retries from growing back past 50 ms.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 50);
  return grpc::CreateCustomChannel(backend.address(), grpc::InsecureChannelCredentials(), args);
}

// The deadline is an absolute wall-clock time; the kWait default makes a hung fake fail the call
// instead of hanging the test.
void set_deadline(grpc::ClientContext& context, std::chrono::milliseconds in = kWait) {
  context.set_deadline(std::chrono::system_clock::now() + in);
}

// The device id lets a test tell which scripted answer came back.
store::FindDevicesResponse devices_named(std::string id) {
  store::FindDevicesResponse response;
  response.add_devices()->set_id(std::move(id));
  return response;
}

// Each streamed message is a serialized response holding one chunk, the form Answer::stream takes.
std::string chunk(std::string bytes) {
  store::StreamDownloadedFileResponse response;
  response.set_chunk(std::move(bytes));
  return response.SerializeAsString();
}

class FakeBackendTest : public ::testing::Test {
 protected:
  // The name goes into the request filter, so the logged requests can be matched back to the calls
  // in order.
  grpc::Status find_devices(std::string name, store::FindDevicesResponse* response) {
    grpc::ClientContext context;
    set_deadline(context);
    store::FindDevicesRequest request;
    request.mutable_filter()->set_name(std::move(name));
    return store_->FindDevices(&context, request, response);
  }

  // With wait_for_ready the client waits for the channel to reconnect instead of failing at once
  // with UNAVAILABLE; only the check after restart() needs it.
  grpc::Status store_noop(bool wait_for_ready = false) {
    grpc::ClientContext context;
    set_deadline(context);
    context.set_wait_for_ready(wait_for_ready);
    store::NoopResponse response;
    return store_->Noop(&context, store::NoopRequest(), &response);
  }

  // The backend cancelled and finished the call, though its answer was still far off.
  void expect_cancel_recorded(std::string_view method) {
    EXPECT_TRUE(backend_.wait_for_cancelled(method, kWait));
    EXPECT_TRUE(backend_.wait_for_in_flight(0, kWait));
  }

  // Declared first, so it exists before channel_ reads its address and is destroyed after the
  // stubs and the channel.
  FakeBackend backend_;
  std::shared_ptr<grpc::Channel> channel_ = channel_to(backend_);
  std::unique_ptr<store::Store::Stub> store_ = store::Store::NewStub(channel_);
  std::unique_ptr<reconfig::Reconfig::Stub> reconfig_ = reconfig::Reconfig::NewStub(channel_);
};

// Four calls: the first two take the queued answers in order (d1, then NOT_FOUND); with the queue
// empty, the default answers the last two and is not used up.
TEST_F(FakeBackendTest, AnswersFromTheQueueInOrderThenFromTheDefault) {
  backend_.push_answer(kFindDevices, Answer::of(devices_named("d1")));
  backend_.push_answer(kFindDevices, Answer::failure(grpc::StatusCode::NOT_FOUND, "no device"));
  backend_.set_default(kFindDevices, Answer::of(devices_named("d2")));

  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    store::FindDevicesResponse response;
    const auto status = find_devices("n" + std::to_string(i), &response);
    if (!status.ok()) {
      // A failure is recorded as "code:message", e.g. NOT_FOUND (5) gives "5:no device".
      seen.push_back(std::to_string(status.error_code()) + ":" + status.error_message());
    } else {
      ASSERT_EQ(response.devices_size(), 1);
      seen.push_back(response.devices(0).id());
    }
  }
  EXPECT_THAT(seen, ElementsAre("d1", std::to_string(grpc::StatusCode::NOT_FOUND) + ":no device", "d2", "d2"));

  const auto calls = backend_.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, kFindDevices);
    // The log keeps arrival order, so call i carries the name "n" followed by i.
    EXPECT_EQ(calls[i].request_as<store::FindDevicesRequest>().filter().name(), "n" + std::to_string(i));
    EXPECT_FALSE(calls[i].cancelled);
  }
}

TEST_F(FakeBackendTest, UnconfiguredMethodsAnswerEmptyOk) {
  EXPECT_TRUE(store_noop().ok());
  {
    grpc::ClientContext context;
    set_deadline(context);
    reconfig::NoopResponse response;
    EXPECT_TRUE(reconfig_->Noop(&context, reconfig::NoopRequest(), &response).ok());
  }
  {
    grpc::ClientContext context;
    set_deadline(context);
    reconfig::ReconfigureDeviceRequest request;
    request.set_device_id("d1");
    reconfig::ReconfigureDeviceResponse response;
    // Preset to true, so the check below proves the empty OK answer replaced it with the field's
    // default.
    response.set_device_was_reconfigured(true);
    EXPECT_TRUE(reconfig_->ReconfigureDevice(&context, request, &response).ok());
    EXPECT_FALSE(response.device_was_reconfigured());
  }
  {
    grpc::ClientContext context;
    set_deadline(context);
    auto reader = store_->StreamDownloadedFile(&context, store::StreamDownloadedFileRequest());
    store::StreamDownloadedFileResponse response;
    // A stream with no scripted chunks ends at once, and Finish gives OK.
    EXPECT_FALSE(reader->Read(&response));
    EXPECT_TRUE(reader->Finish().ok());
  }
  EXPECT_THAT(backend_.methods_called(),
              ElementsAre(kStoreNoop, kReconfigNoop, kReconfigureDevice, kStreamDownloadedFile));
  // Index 2 is ReconfigureDevice, the third call made.
  EXPECT_EQ(backend_.calls()[2].request_as<reconfig::ReconfigureDeviceRequest>().device_id(), "d1");
}

TEST_F(FakeBackendTest, UnaryOkWithoutMessageFailsAtTheClient) {
  // No messages and an OK status: the unary client gets no response message, so the call must
  // fail.
  backend_.push_answer(kFindDevices, Answer{});
  store::FindDevicesResponse response;
  EXPECT_FALSE(find_devices("n", &response).ok());
}

TEST_F(FakeBackendTest, HandlerAnswersFromTheRequestAfterTheQueue) {
  // The queued failure goes first: call "a" gets UNAVAILABLE. Call "b" reaches the handler, which
  // by then sees both calls logged, so the name it sets is "2".
  backend_.set_handler(kFindDevice, [this](const Call& call) {
    store::FindDeviceResponse response;
    response.mutable_device()->set_id(call.request_as<store::FindDeviceRequest>().id());
    // The handler runs without the fake's lock: reading the log from it must not deadlock.
    response.mutable_device()->set_name(std::to_string(backend_.calls().size()));
    return Answer::of(response);
  });
  backend_.push_answer(kFindDevice, Answer::failure(grpc::StatusCode::UNAVAILABLE, "later"));

  std::vector<grpc::StatusCode> codes;
  // Shared across both calls; only the second, OK call fills it.
  store::FindDeviceResponse response;
  for (const char* id : {"a", "b"}) {
    grpc::ClientContext context;
    set_deadline(context);
    store::FindDeviceRequest request;
    request.set_id(id);
    codes.push_back(store_->FindDevice(&context, request, &response).error_code());
  }
  EXPECT_THAT(codes, ElementsAre(grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::OK));
  EXPECT_EQ(response.device().id(), "b");
  EXPECT_EQ(response.device().name(), "2");
}

TEST_F(FakeBackendTest, StreamSendsChunksInOrderThenTheFinalStatus) {
  auto answer = Answer::stream({chunk("a"), chunk("bb"), chunk("ccc")},
                               grpc::Status(grpc::StatusCode::DATA_LOSS, "truncated"));
  // Short delays before and between chunks, so the order is checked across the waits.
  answer.delay = 5ms;
  answer.per_message_delay = 5ms;
  backend_.push_answer(kStreamDownloadedFile, std::move(answer));

  grpc::ClientContext context;
  set_deadline(context);
  auto reader = store_->StreamDownloadedFile(&context, store::StreamDownloadedFileRequest());
  std::vector<std::string> chunks;
  store::StreamDownloadedFileResponse response;
  while (reader->Read(&response)) chunks.push_back(response.chunk());
  const auto status = reader->Finish();

  EXPECT_THAT(chunks, ElementsAre("a", "bb", "ccc"));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "truncated");
}

TEST_F(FakeBackendTest, ClientDeadlineDuringTheDelayIsRecordedAsCancelled) {
  // The deadline is one second and the delay an hour, so only the deadline can end the call.
  backend_.push_answer(kFindDevices, Answer{.messages = {devices_named("d").SerializeAsString()}, .delay = kForever});
  grpc::ClientContext context;
  set_deadline(context, 1s);
  store::FindDevicesResponse response;
  EXPECT_EQ(store_->FindDevices(&context, store::FindDevicesRequest(), &response).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  expect_cancel_recorded(kFindDevices);
  EXPECT_TRUE(backend_.calls()[0].cancelled);
}

TEST_F(FakeBackendTest, ClientCancelDuringTheDelayIsRecordedAsCancelled) {
  // One empty string is a valid empty unary message, so only the delay keeps the call pending.
  backend_.push_answer(kTrackActiveDevice, Answer{.messages = {std::string()}, .delay = kForever});
  grpc::ClientContext context;
  set_deadline(context);
  grpc::Status status;
  // The blocking unary call runs on its own thread, so this thread can cancel it.
  std::thread caller([&] {
    store::TrackActiveDeviceResponse response;
    status = store_->TrackActiveDevice(&context, store::TrackActiveDeviceRequest(), &response);
  });
  // Waiting until the call is logged makes TryCancel hit a call the backend has already started.
  ASSERT_TRUE(backend_.wait_for_calls(1, kWait));
  context.TryCancel();
  caller.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  expect_cancel_recorded(kTrackActiveDevice);
}

TEST_F(FakeBackendTest, ClientCancelBetweenChunksIsRecordedAsCancelled) {
  auto answer = Answer::stream({chunk("first"), chunk("never")});
  // The first chunk goes out at once; the second waits forever, so the client reads only "first"
  // before cancelling.
  answer.per_message_delay = kForever;
  backend_.push_answer(kStreamDownloadedFile, std::move(answer));

  grpc::ClientContext context;
  set_deadline(context);
  auto reader = store_->StreamDownloadedFile(&context, store::StreamDownloadedFileRequest());
  store::StreamDownloadedFileResponse response;
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.chunk(), "first");
  context.TryCancel();
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  expect_cancel_recorded(kStreamDownloadedFile);
}

TEST_F(FakeBackendTest, LogsClientMetadata) {
  grpc::ClientContext context;
  set_deadline(context);
  context.AddMetadata("x-request-id", "r-1");
  context.AddMetadata("x-tag", "a");
  // The repeated key keeps both values in the multimap; their order is not checked.
  context.AddMetadata("x-tag", "b");
  store::NoopResponse response;
  ASSERT_TRUE(store_->Noop(&context, store::NoopRequest(), &response).ok());

  const auto metadata = backend_.calls().at(0).metadata;
  EXPECT_EQ(metadata.count("x-request-id"), 1u);
  EXPECT_EQ(metadata.find("x-request-id")->second, "r-1");
  const auto [first, last] = metadata.equal_range("x-tag");
  EXPECT_THAT(std::vector(first, last), UnorderedElementsAre(Pair("x-tag", "a"), Pair("x-tag", "b")));
}

TEST_F(FakeBackendTest, StopCancelsCallsAndReleasesThePortAndRestartServesItAgain) {
  // The first logged call, which also proves the channel is connected before the port is read.
  ASSERT_TRUE(store_noop().ok());
  const int port = backend_.port();

  // A call in flight when the backend goes away.
  backend_.push_answer(kFindDevices, Answer{.messages = {std::string()}, .delay = kForever});
  grpc::Status pending;
  std::thread caller([&] {
    store::FindDevicesResponse response;
    pending = find_devices("n", &response);
  });
  // Two calls: the Noop above and the pending FindDevices.
  ASSERT_TRUE(backend_.wait_for_calls(2, kWait));

  backend_.stop();
  caller.join();
  EXPECT_FALSE(backend_.serving());
  // stop() cancels the pending call, so its client sees UNAVAILABLE and the log marks entry 1 as
  // cancelled.
  EXPECT_EQ(pending.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(backend_.calls()[1].cancelled);
  // Without wait_for_ready, a call to the stopped port fails at once.
  EXPECT_EQ(store_noop().error_code(), grpc::StatusCode::UNAVAILABLE);

  ASSERT_TRUE(backend_.restart());
  EXPECT_EQ(backend_.port(), port);
  // The same channel reconnects to the same port.
  EXPECT_TRUE(store_noop(/*wait_for_ready=*/true).ok());
  // The log survives stop() and restart(), so all three calls are listed.
  EXPECT_THAT(backend_.methods_called(), ElementsAre(kStoreNoop, kFindDevices, kStoreNoop));
}

// Each constant must name a method of the schema, or the fake would answer a path no client ever calls.
TEST(FakeBackendPaths, NameMethodsOfTheSchema) {
  // The two descriptor() calls make sure both service files are built into the generated pool
  // before the lookups.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  (void)store::NoopRequest::descriptor();
  (void)reconfig::NoopRequest::descriptor();
  for (const auto path : {kStoreNoop, kFindDevice, kFindDevices, kCreateDevice, kUpdateDevice, kLocateDevice,
                          kTrackActiveDevice, kFindDeviceConfig, kFindFileInfo, kStreamDownloadedFile,
                          kStoreMetrics, kFindChassis, kFindPlan, kFindServiceInstances,
                          kUpsertRedfishComputerSystem, kUpsertRedfishEthernetInterfaces, kReconfigNoop,
                          kReconfigureDevice}) {
    // "/tarvex.store.v1.Store/Noop" loses its leading slash, and its one remaining slash becomes a
    // dot, giving "tarvex.store.v1.Store.Noop", the full method name the pool knows.
    std::string name(path.substr(1));
    name[name.find('/')] = '.';
    EXPECT_NE(pool->FindMethodByName(name), nullptr) << path;
  }
}

// A thousand delayed calls are all in flight at once (no thread per call), and destroying the backend
// cancels them all without waiting out their delay.
TEST(FakeBackendLoad, DestructionEndsAThousandDelayedCalls) {
  constexpr std::size_t kCalls = 1000;
  // Declared before the backend: the client callbacks run while it is destroyed.
  struct Pending {
    grpc::ClientContext context;
    store::FindDevicesRequest request;
    store::FindDevicesResponse response;
  };
  std::mutex mu;
  std::condition_variable done_changed;
  std::size_t done = 0;
  std::size_t ok = 0;
  std::vector<std::unique_ptr<Pending>> calls;
  // Blocks on the condition variable until every client callback has run or the timeout passes.
  const auto all_done = [&](std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return done_changed.wait_for(lock, timeout, [&] { return done == kCalls; });
  };

  // Held by pointer, so reset() can destroy the backend while the calls are pending.
  auto backend = std::make_unique<FakeBackend>();
  backend->set_default(kFindDevices, Answer{.messages = {std::string()}, .delay = kForever});
  const auto stub = store::Store::NewStub(channel_to(*backend));
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto& call = *calls.emplace_back(std::make_unique<Pending>());
    set_deadline(call.context, 60s);
    // The callback runs on a gRPC thread; mu guards done and ok.
    stub->async()->FindDevices(&call.context, &call.request, &call.response, [&](grpc::Status status) {
      std::lock_guard lock(mu);
      ++done;
      ok += status.ok() ? 1 : 0;
      done_changed.notify_all();
    });
  }
  // All thousand are logged and still in flight together, though each answer is delayed by an
  // hour.
  EXPECT_TRUE(backend->wait_for_calls(kCalls, 60s));
  EXPECT_EQ(backend->in_flight(), kCalls);

  // Destruction must cancel every pending call, so each callback fires with a non-OK status.
  backend.reset();
  EXPECT_TRUE(all_done(60s));
  EXPECT_EQ(ok, 0u);
  // Only after a failure above: the contexts must not die under calls still running.
  for (auto& call : calls) call->context.TryCancel();
  // Waits for any callbacks that TryCancel started before the contexts and counters go out of
  // scope; when all have finished, it returns at once.
  all_done(std::chrono::hours(1));
}

}  // namespace
}  // namespace tarvex::testing
