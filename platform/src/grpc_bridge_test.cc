// The gRPC/Asio bridge against real gRPC on loopback: a front server built on the bridge whose
// handlers call a fake backend, driven by plain gRPC clients.
#include "grpc_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>

#include "fake_backend.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "runtime.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/file_ops.pb.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace tarvex::bridge {
namespace {

namespace store = tarvex::store::v1;
using testing::Answer;
using testing::FakeBackend;
using namespace std::chrono_literals;

// Full method paths for raw calls to the backend, in the /package.Service/Method form that gRPC
// routes on. unary_call and ClientStreamReader take them in place of generated stubs.
constexpr const char* kFindDevicePath = "/tarvex.store.v1.Store/FindDevice";
constexpr const char* kStreamPath = "/tarvex.store.v1.Store/StreamDownloadedFile";

// Noop answers after a FindDevice on the backend; StreamDownloadedFile relays the backend's
// stream of the same name; the reflection method echoes what it reads.
class FrontService final
    : public store::Store::WithRawCallbackMethod_Noop<
          store::Store::WithRawCallbackMethod_StreamDownloadedFile<store::Store::Service>> {
 public:
  // io is the executor the handler coroutines run on. backend is shared with the fixture, which
  // waits on that same channel's connectivity in BackendDownGivesUnavailableAndRecovers.
  FrontService(Executor io, std::shared_ptr<grpc::Channel> backend)
      : io_(std::move(io)), backend_(std::move(backend)) {}

  // The raw callback form receives undecoded ByteBuffers. serve_unary_message takes them together
  // with io_, and the lambda sees a typed NoopRequest and returns StatusOr<NoopResponse>.
  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) override {
    return serve_unary_message<store::NoopRequest>(
        io_, context, request, response,
        [this](store::NoopRequest, const ServerContext&) -> asio::awaitable<StatusOr<store::NoopResponse>> {
          // This is counted before the await, so a call cancelled while the backend is slow is
          // still counted. ManyConcurrentCallsHalfCancelled expects exactly 1000 here.
          started.fetch_add(1);
          auto found = co_await unary_call<store::FindDeviceResponse>(backend_, kFindDevicePath,
                                                                      store::FindDeviceRequest());
          // The check comes straight after the await. If the backend completion resumed the
          // coroutine on a thread outside the runtime, this counter rises and the tests that
          // expect zero fail.
          if (!Runtime::on_runtime_thread()) resumed_elsewhere.fetch_add(1);
          finished.fetch_add(1);
          // A failed backend status is returned as the front's own status. This is how NOT_FOUND
          // "no such device" reaches the client unchanged in the first test.
          if (!found.ok()) co_return std::move(found).take_status();
          store::NoopResponse response;
          co_return response;
        });
  }

  // The incoming request and context are ignored. The backend stream is always opened with a
  // default StreamDownloadedFileRequest.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamDownloadedFile(grpc::CallbackServerContext*,
                                                                   const grpc::ByteBuffer*) override {
    return serve_server_stream(io_, [this](ServerWriter writer) -> asio::awaitable<grpc::Status> {
      // The reader is started on the coroutine's own executor, so its reads resume on the same
      // runtime as the handler.
      auto executor = co_await asio::this_coro::executor;
      auto reader = ClientStreamReader<store::StreamDownloadedFileResponse>::start(
          backend_, kStreamPath, store::StreamDownloadedFileRequest(), executor);
      for (;;) {
        // An empty result means the backend stream has ended. The loop then leaves, and finish
        // supplies the backend's final status, such as DATA_LOSS after five chunks.
        auto chunk = co_await reader.read();
        if (!chunk) break;
        grpc::ByteBuffer bytes;
        // Each chunk is re-encoded for the raw writer. An encoding failure ends the front stream
        // with that status.
        if (auto status = encode(*chunk, &bytes); !status.ok()) co_return status;
        // A false write means the front client can no longer receive. The handler stops reading
        // the backend and ends with CANCELLED.
        if (!co_await writer.write(std::move(bytes))) co_return grpc::Status::CANCELLED;
      }
      co_return co_await reader.finish();
    });
  }

  Executor io_;
  std::shared_ptr<grpc::Channel> backend_;
  // These counters are atomic because handler coroutines on the runtime's threads update them
  // concurrently while the test thread reads them.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> resumed_elsewhere{0};
};

// This stands in the reflection service's bidirectional method. It returns every message's bytes
// unchanged, so any message type round-trips through serve_bidi.
class EchoService final : public grpc::reflection::v1::ServerReflection::WithRawCallbackMethod_ServerReflectionInfo<
                              grpc::reflection::v1::ServerReflection::Service> {
 public:
  explicit EchoService(Executor io) : io_(std::move(io)) {}
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ServerReflectionInfo(
      grpc::CallbackServerContext*) override {
    // It reads until the client half-closes and writes each message back before reading the next.
    // A failed write ends with CANCELLED; otherwise it ends with OK.
    return serve_bidi(io_, [](ServerStream stream) -> asio::awaitable<grpc::Status> {
      for (;;) {
        auto message = co_await stream.read();
        if (!message) break;
        if (!co_await stream.write(std::move(*message))) co_return grpc::Status::CANCELLED;
      }
      co_return grpc::Status::OK;
    });
  }
  Executor io_;
};

// Members are destroyed in reverse order: channel_, then server_, then the services, then
// runtime_, then backend_. So the server object goes before the services it uses, and those go
// before the runtime.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_channel_ = grpc::CreateChannel(backend_.address(), grpc::InsecureChannelCredentials());
    front_ = std::make_unique<FrontService>(runtime_.executor(), backend_channel_);
    echo_ = std::make_unique<EchoService>(runtime_.executor());
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port, and BuildAndStart stores it in port.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(front_.get());
    builder.RegisterService(echo_.get());
    server_ = builder.BuildAndStart();
    // BuildAndStart returns null if the server could not start, for example when binding fails.
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // Calls still open after five seconds are cancelled. Wait then blocks until every handler has
    // returned, before the members are destroyed.
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_->Wait();
  }

  // This makes a blocking Noop call through a fresh stub on channel_, with a 10 s deadline unless
  // the caller passes another.
  grpc::Status call_noop(std::chrono::milliseconds deadline = 10s) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    store::NoopResponse response;
    return store::Store::NewStub(channel_)->Noop(&context, store::NoopRequest(), &response);
  }

  FakeBackend backend_;
  Runtime runtime_{2};
  std::shared_ptr<grpc::Channel> backend_channel_;
  std::unique_ptr<FrontService> front_;
  std::unique_ptr<EchoService> echo_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The first call uses the backend's default FindDevice answer. The second is given NOT_FOUND, and
// its code and message must reach the client intact.
TEST_F(BridgeTest, UnaryCallResumesOnTheRuntimeAndPassesBackendStatusThrough) {
  EXPECT_TRUE(call_noop().ok());
  backend_.push_answer(testing::kFindDevice, Answer::failure(grpc::StatusCode::NOT_FOUND, "no such device"));
  auto status = call_noop();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such device");
  EXPECT_EQ(front_->resumed_elsewhere.load(), 0);
}

TEST_F(BridgeTest, BackendDownGivesUnavailableAndRecovers) {
  backend_.stop();
  auto status = call_noop();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(backend_.restart());
  // The channel reconnects on demand within its bounded back-off; no restart of the front.
  grpc::Status recovered;
  // There are at most 100 attempts, each followed by a wait of up to 100 ms for the channel to
  // connect. That gives roughly ten seconds plus call time before the test reports the last error.
  for (int attempt = 0; attempt < 100; ++attempt) {
    recovered = call_noop();
    if (recovered.ok()) break;
    backend_channel_->WaitForConnected(std::chrono::system_clock::now() + 100ms);
  }
  EXPECT_TRUE(recovered.ok()) << recovered.error_message();
}

// 1,000 concurrent calls that each await a slow backend call; half are cancelled by their client
// midway. Every backend call ends, cancelled or completed, and nothing leaks (sanitizer build).
TEST_F(BridgeTest, ManyConcurrentCallsHalfCancelled) {
  constexpr int kCalls = 1000;
  // The 1.5 s delay keeps all 1000 backend calls open long enough for half of them to be cancelled
  // midway.
  backend_.set_default(testing::kFindDevice, [] {
    Answer slow = Answer::of(store::FindDeviceResponse());
    slow.delay = 1500ms;
    return slow;
  }());
  grpc::TemplatedGenericStub<store::NoopRequest, store::NoopResponse> stub(channel_);
  // Each call is held by unique_ptr so its address stays fixed as the vector grows. The completion
  // callback keeps a reference to it.
  struct Call {
    grpc::ClientContext context;
    store::NoopRequest request;
    store::NoopResponse response;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<Call>> calls;
  // Each callback counts the latch down once, so done.wait returns only after all 1000 statuses
  // are stored.
  std::latch done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto& call = *calls.emplace_back(std::make_unique<Call>());
    stub.UnaryCall(&call.context, "/tarvex.store.v1.Store/Noop", grpc::StubOptions(), &call.request,
                   &call.response, [&call, &done](grpc::Status s) {
                     call.status = std::move(s);
                     done.count_down();
                   });
  }
  // Cancel half once their backend calls are under way.
  ASSERT_TRUE(backend_.wait_for_calls(kCalls, 30s));
  // The even indices 0, 2, …, 998 are cancelled, which is 500 calls.
  for (int i = 0; i < kCalls; i += 2) calls[i]->context.TryCancel();
  done.wait();

  int ok = 0;
  int cancelled = 0;
  for (auto& call : calls) {
    if (call->status.ok()) ++ok;
    if (call->status.error_code() == grpc::StatusCode::CANCELLED) ++cancelled;
  }
  // Exactly 500 succeed and 500 are cancelled. The backend must also record 500 cancelled calls,
  // which shows that a client cancellation reaches the backend call.
  EXPECT_EQ(ok, kCalls / 2);
  EXPECT_EQ(cancelled, kCalls / 2);
  EXPECT_TRUE(backend_.wait_for_in_flight(0, 30s));
  int backend_cancelled = 0;
  for (const auto& call : backend_.calls()) backend_cancelled += call.cancelled;
  EXPECT_EQ(backend_cancelled, kCalls / 2);
  EXPECT_EQ(front_->started.load(), kCalls);
  EXPECT_EQ(front_->resumed_elsewhere.load(), 0);
}

TEST_F(BridgeTest, ServerStreamRelaysChunksThenTheBackendStatus) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 5; ++i) {
    store::StreamDownloadedFileResponse chunk;
    // The chunk sizes run from 1000 to 1004 bytes, filled with different letters. This makes any
    // reordering or merging of chunks show up in the comparison.
    chunk.set_chunk(std::string(1000 + i, static_cast<char>('a' + i)));
    chunks.push_back(chunk.SerializeAsString());
  }
  // The backend sends the five chunks, then ends with DATA_LOSS "disk gone". The client must see
  // both the chunks and that status.
  backend_.push_answer(testing::kStreamDownloadedFile,
                       Answer::stream(chunks, grpc::Status(grpc::StatusCode::DATA_LOSS, "disk gone")));
  grpc::ClientContext context;
  auto reader = store::Store::NewStub(channel_)->StreamDownloadedFile(&context, store::StreamDownloadedFileRequest());
  store::StreamDownloadedFileResponse chunk;
  std::vector<std::string> got;
  while (reader->Read(&chunk)) got.push_back(chunk.SerializeAsString());
  auto status = reader->Finish();
  EXPECT_EQ(got, chunks);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "disk gone");
}

TEST_F(BridgeTest, ClientGoneCancelsTheBackendStream) {
  // There are 100 one-byte chunks, 100 ms apart, so the stream would run for about ten seconds. A
  // cancel after the first chunk therefore arrives long before its natural end.
  std::vector<std::string> chunks(100, [] {
    store::StreamDownloadedFileResponse chunk;
    chunk.set_chunk("x");
    return chunk.SerializeAsString();
  }());
  Answer slow = Answer::stream(chunks);
  slow.per_message_delay = 100ms;
  backend_.push_answer(testing::kStreamDownloadedFile, slow);
  {
    grpc::ClientContext context;
    auto reader = store::Store::NewStub(channel_)->StreamDownloadedFile(&context, store::StreamDownloadedFileRequest());
    store::StreamDownloadedFileResponse chunk;
    ASSERT_TRUE(reader->Read(&chunk));
    // The client cancels and then drops its context at the end of the scope. The backend must then
    // report its stream cancelled, with no calls left in flight.
    context.TryCancel();
  }
  EXPECT_TRUE(backend_.wait_for_cancelled(testing::kStreamDownloadedFile, 10s));
  EXPECT_TRUE(backend_.wait_for_in_flight(0, 10s));
}

TEST_F(BridgeTest, BidirectionalStreamEchoesUntilHalfClose) {
  using grpc::reflection::v1::ServerReflection;
  grpc::ClientContext context;
  auto stream = ServerReflection::NewStub(channel_)->ServerReflectionInfo(&context);
  // Each write is matched by one read, so at most one message is in flight each way.
  for (int i = 0; i < 20; ++i) {
    grpc::reflection::v1::ServerReflectionRequest request;
    request.set_host(std::to_string(i));
    ASSERT_TRUE(stream->Write(request));
    // The echo is the same bytes, read back as the response type: field 1 is a string in both.
    grpc::reflection::v1::ServerReflectionResponse echoed;
    ASSERT_TRUE(stream->Read(&echoed));
    EXPECT_EQ(echoed.valid_host(), std::to_string(i));
  }
  // Half-closing ends the echo loop, so Finish must return OK.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// This tests decode_request directly, without a server.
TEST(DecodeRequest, RefusesOversizedMissingAndUndecodable) {
  store::FindDeviceRequest decoded;
  // A null buffer is refused with the message "Missing request message.".
  EXPECT_EQ(decode_request(nullptr, &decoded).error_message(), "Missing request message.");

  // A buffer one byte over kMaxRequestBytes is rejected with OUT_OF_RANGE before any parsing.
  std::string big(kMaxRequestBytes + 1, 'x');
  grpc::Slice slice(big);
  grpc::ByteBuffer oversized(&slice, 1);
  auto status = decode_request(&oversized, &decoded);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");

  // Bytes that fail to parse as a FindDeviceRequest give INTERNAL.
  grpc::Slice garbage(std::string("\xff\xff\xff", 3));
  grpc::ByteBuffer bad(&garbage, 1);
  EXPECT_EQ(decode_request(&bad, &decoded).error_code(), grpc::StatusCode::INTERNAL);

  store::FindDeviceRequest request;
  request.set_id(std::string(kMaxRequestBytes - 5, 'i'));  // tag and 4-byte length: at the limit
  grpc::ByteBuffer at_limit;
  ASSERT_TRUE(encode(request, &at_limit).ok());
  // The encoding is exactly kMaxRequestBytes long: an id of kMaxRequestBytes − 5 bytes, plus a
  // 1-byte tag, plus a 4-byte length. Because it is accepted, the limit is inclusive.
  ASSERT_EQ(at_limit.Length(), kMaxRequestBytes);
  EXPECT_TRUE(decode_request(&at_limit, &decoded).ok());
  EXPECT_EQ(decoded.id().size(), kMaxRequestBytes - 5);
}

}  // namespace
}  // namespace tarvex::bridge
