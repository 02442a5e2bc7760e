// Framework-level behaviour of the Agent service that every method shares: routing, framing
// limits, compression, and the two methods answered without a backend.
#include "dispatch.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "runtime.h"
#include "tarvex/agent/v2/agent_action_ops.pb.h"
#include "tarvex/agent/v2/config_ops.pb.h"
#include "tarvex/agent/v2/no_ops.pb.h"
#include "v2/metadata.h"

namespace tarvex::agent_server {
namespace {

namespace agent = tarvex::agent::v2;
using namespace std::chrono_literals;

// Each test gets a fresh server on an ephemeral local port, plus a client channel to it.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No backend at all: the channels point at a port nobody listens on.
    auto nowhere = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    // The server object has no Redis pool, and both backend channels point at a port with no
    // listener. Only methods that never touch a backend can succeed, while framing checks still
    // run for every method.
    auto server_object = std::make_shared<v2::AgentGrpcServerV2>(v2::AgentGrpcServerV2{
        .redis_client = {},
        .redis_pool = nullptr,
        .message_counter = v2::new_message_counter(),
        .reconfig_channel = nowhere,
        .store_channel = nowhere,
    });
    // The executor comes from runtime_, so runtime_ must be constructed first. Its declaration
    // ahead of service_ ensures that, and also makes it outlive the service at destruction.
    service_ = std::make_unique<AgentService>(runtime_.executor(), server_object);
    grpc::ServerBuilder builder;
    int port = 0;
    // Passing ":0" lets the OS pick a free port; gRPC writes the chosen one into port once
    // BuildAndStart succeeds.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // This raises the framework's limit to 16 MiB, the same as main. That way a 4194305-byte body
    // reaches the service's own check and gets its OUT_OF_RANGE status instead of the framework's.
    builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    // Deflate and gzip are turned off here, as in main, so the compression test sees the
    // production refusal.
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    // A value of -1 removes the client's send limit, so oversized test requests actually leave the
    // client.
    args.SetMaxSendMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  }

  void TearDown() override {
    // Shutdown allows pending calls five seconds before cancelling them, and Wait then blocks
    // until the server has stopped.
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_->Wait();
  }

  // Sends raw request bytes to a path and returns the status and the response bytes.
  std::pair<grpc::Status, std::string> call(const std::string& path, const std::string& request,
                                            grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
    // A generic stub sends arbitrary bytes to any path, including paths the service does not
    // define.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    context.set_compression_algorithm(compression);
    grpc::Slice slice(request);
    grpc::ByteBuffer request_bytes(&slice, 1);
    grpc::ByteBuffer response_bytes;
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    grpc::Status status;
    // The callback runs on a gRPC thread. The mutex and the done flag hand the status back to this
    // thread, and the flag also guards against spurious wakeups.
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request_bytes, &response_bytes, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      status = std::move(s);
      done = true;
      done_cv.notify_one();
    });
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return done; });
    std::vector<grpc::Slice> slices;
    std::string body;
    // A failed call may leave the response buffer invalid, so the body stays empty rather than
    // being read from it.
    if (response_bytes.Valid() && response_bytes.Dump(&slices).ok()) {
      for (auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return {status, body};
  }

  // The runtime is given two threads, enough for handlers that hop off the gRPC thread.
  Runtime runtime_{2};
  std::unique_ptr<AgentService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(DispatchTest, NoopAndUpdateAgentActionNeedNoBackend) {
  // An empty Noop body is a valid NoopRequest, and the reply encodes to zero bytes.
  auto [noop, noop_body] = call("/tarvex.agent.v2.Agent/Noop", "");
  EXPECT_TRUE(noop.ok()) << noop.error_message();
  EXPECT_EQ(noop_body, "");

  agent::UpdateAgentActionRequest update;
  auto* action = update.mutable_agent_action();
  action->set_id("a1");
  action->set_action_verb("reboot");
  action->set_succeeded(true);
  (*action->mutable_metadata())["k"] = "v";
  auto [updated, updated_body] = call("/tarvex.agent.v2.Agent/UpdateAgentAction", update.SerializeAsString());
  EXPECT_TRUE(updated.ok()) << updated.error_message();
  EXPECT_EQ(updated_body, "");
  // An empty body decodes to an UpdateAgentActionRequest with no action set, and it still
  // succeeds.
  EXPECT_TRUE(call("/tarvex.agent.v2.Agent/UpdateAgentAction", "").first.ok());
}

TEST_F(DispatchTest, UnknownPathsAreUnimplemented) {
  for (const char* path : {"/tarvex.agent.v2.Agent/NoSuchMethod", "/other.Service/Method",
                           "/tarvex.agent.v2.Agent/noop", "/tarvex.agent.v2.agent/Noop"}) {
    auto [status, body] = call(path, "");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(body, "") << path;
  }
}

// The body is built so that its total byte count is exact, which puts the 4194304-byte limit right
// at its edge.
TEST_F(DispatchTest, RequestSizeLimitIsFourMebibytes) {
  // A NoopRequest whose bytes are one unknown length-delimited field, sized to the limit.
  auto request_of_size = [](std::size_t total) {
    // The overhead is five bytes: one tag byte and a length written as a 4-byte varint. For a
    // total of 4194304, the field is 4194299 bytes long.
    std::string field(total - 5, 'x');  // tag byte and a 4-byte length
    std::string bytes = "\x0a";
    std::size_t n = field.size();
    // Seven bits are written per byte, with the continuation bit on the first three bytes. The
    // length is padded to exactly four bytes, enough for any length under 2^28.
    for (int i = 0; i < 4; ++i, n >>= 7) bytes.push_back(static_cast<char>((n & 0x7f) | (i < 3 ? 0x80 : 0)));
    return bytes + field;
  };
  // A body of exactly 4194304 bytes is accepted. Its unknown field is kept, so decoding succeeds.
  EXPECT_TRUE(call("/tarvex.agent.v2.Agent/Noop", request_of_size(4194304)).first.ok());
  // One byte more is refused, with the message naming both the found size and the limit.
  auto [status, body] = call("/tarvex.agent.v2.Agent/Noop", request_of_size(4194305));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // The same check applies to methods whose handlers await backends.
  EXPECT_EQ(call("/tarvex.agent.v2.Agent/GetConfig", request_of_size(4194305)).first.error_code(),
            grpc::StatusCode::OUT_OF_RANGE);
}

TEST_F(DispatchTest, UndecodableRequestIsInternal) {
  // The body opens a length-delimited field whose declared length runs past the bytes that follow,
  // so decoding fails and the call gets INTERNAL.
  auto [status, body] = call("/tarvex.agent.v2.Agent/UpdateAgentAction", std::string("\x0a\x05\x01", 3));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(DispatchTest, CompressedRequestIsRefused) {
  // The client gzips 64 bytes, but the server has gzip disabled, so gRPC refuses the call as
  // UNIMPLEMENTED before the service sees it.
  auto [status, body] = call("/tarvex.agent.v2.Agent/Noop", std::string(64, '\0'), GRPC_COMPRESS_GZIP);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// The completion-queue API is used here because it can close the request side without ever writing
// a message. GenericStub's UnaryCall would always send one.
TEST_F(DispatchTest, UnaryCallWithoutRequestMessageIsInternal) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&context, "/tarvex.agent.v2.Agent/Noop", &cq);
  void* tag = nullptr;
  bool ok = false;
  // The tags 1, 2 and 3 only tell the three operations apart; each Next waits for the single
  // outstanding one.
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  // WritesDone with no prior Write means the server receives a unary call carrying no request
  // message.
  call->WritesDone(reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(3));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Missing request message.");
  // After Shutdown the queue has to be drained until Next returns false before it can be
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// get_current_user_id is checked against a plain multimap built by hand, with no gRPC call
// involved.
TEST(CurrentUserId, ReadsTheFrontEndsEntry) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::string> want;
    bool invalid;
  };
  // The cases cover five behaviours. An absent entry gives an empty optional. The key is matched
  // regardless of case. The value's whitespace is kept as is. The first of several entries wins. A
  // value with non-ASCII bytes or a newline is INVALID_ARGUMENT.
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{{"currentuserid", "u-1"}}, "u-1", false},
      {{{"currentUserID", " spaced\tvalue "}}, " spaced\tvalue ", false},
      {{{"other", "x"}, {"currentuserid", "first"}, {"currentuserid", "second"}}, "first", false},
      {{{"currentuserid", "caf\xc3\xa9"}}, std::nullopt, true},
      {{{"currentuserid", std::string("a\nb")}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    v2::Metadata metadata;
    // The string_refs point into c.entries, which outlives metadata within each pass of the loop.
    for (const auto& [k, v] : c.entries) metadata.emplace(grpc::string_ref(k), grpc::string_ref(v));
    auto got = v2::get_current_user_id(metadata);
    if (c.invalid) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(got.status().error_message(), "failed to convert metadata to a str");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tarvex::agent_server
