// StreamFileContents against a fake store: chunks relayed in order and unchanged, the store's end
// (success or failure) becoming the agent's, the queue bound under a slow agent, and an agent that
// goes away stopping the store's stream.
#include "stream_file_contents.h"

#include <string>
#include <vector>

#include "handler_test_fixture.h"
#include "tarvex/store/v1/file_ops.pb.h"

namespace tarvex::agent_server::v2 {
namespace {

using namespace std::chrono_literals;

std::string store_chunk(std::string bytes) {
  store::v1::StreamDownloadedFileResponse message;
  message.set_chunk(std::move(bytes));
  return message.SerializeAsString();
}

std::vector<std::string> store_chunks(const std::vector<std::string>& chunks) {
  std::vector<std::string> encoded;
  for (const auto& c : chunks) encoded.push_back(store_chunk(c));
  return encoded;
}

// Distinct contents, so that a reordered, dropped or repeated chunk shows.
std::vector<std::string> numbered_chunks(std::size_t count, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < count; ++i) {
    std::string chunk(size, static_cast<char>('a' + i % 26));
    auto label = std::to_string(i) + ":";
    chunk.replace(0, label.size(), label);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

class StreamFileContentsTest : public HandlerTest {
 protected:
  struct Download {
    std::vector<std::string> chunks;
    grpc::Status status;
    bool extra_fields = false;  // a message carried more than its chunk
  };

  std::unique_ptr<grpc::ClientReader<agent::v2::StreamFileContentsResponse>> open(grpc::ClientContext* context,
                                                                                  const std::string& id) {
    agent::v2::StreamFileContentsRequest request;
    request.set_id(id);
    return stub_->StreamFileContents(context, request);
  }

  static Download read_to_end(grpc::ClientReader<agent::v2::StreamFileContentsResponse>& reader) {
    Download download;
    agent::v2::StreamFileContentsResponse message;
    while (reader.Read(&message)) {
      download.chunks.push_back(message.chunk());
      download.extra_fields |= !message.GetReflection()->GetUnknownFields(message).empty();
    }
    download.status = reader.Finish();
    return download;
  }

  Download download(const std::string& id) {
    auto context = agent_context("u-1");
    auto reader = open(context.get(), id);
    return read_to_end(*reader);
  }

  static bool relays_ended(std::size_t n) {
    return stream_file_contents::wait_for_observed_relays([n](const auto& seen) { return seen.ended >= n; }, kWait);
  }
};

TEST_F(StreamFileContentsTest, TheStoresStreamBecomesTheAgents) {
  const std::string over_limit(4 * 1024 * 1024 + 1, 'x');
  struct Case {
    const char* name;
    testing::Answer answer;
    std::vector<std::string> want_chunks;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"empty file", testing::Answer::stream({}), {}, grpc::StatusCode::OK, ""},
      {"chunk boundaries kept", testing::Answer::stream(store_chunks({"ab", "", "cdef", "g"})), {"ab", "", "cdef", "g"},
       grpc::StatusCode::OK, ""},
      {"refused at once", testing::Answer::failure(grpc::StatusCode::NOT_FOUND, "no file f-1"), {},
       grpc::StatusCode::NOT_FOUND, "no file f-1"},
      // A file cut off by the store must never look whole to the agent.
      {"store fails after three chunks",
       testing::Answer::stream(store_chunks({"one", "two", "three"}),
                               grpc::Status(grpc::StatusCode::DATA_LOSS, "disk gone")),
       {"one", "two", "three"}, grpc::StatusCode::DATA_LOSS, "disk gone"},
      // Store messages that are more than a lone chunk: the agent gets the chunk alone, the last
      // one when it is given twice.
      {"fields beside the chunk dropped", testing::Answer::stream({std::string("\x0a\x02" "ab" "\x28\x01", 6)}), {"ab"},
       grpc::StatusCode::OK, ""},
      {"chunk given twice", testing::Answer::stream({std::string("\x0a\x01" "a" "\x0a\x01" "b", 6)}), {"b"},
       grpc::StatusCode::OK, ""},
      {"empty store message", testing::Answer::stream({std::string()}), {""}, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    backend_.push_answer(testing::kStreamDownloadedFile, c.answer);
    auto got = download("f-1");
    EXPECT_EQ(got.status.error_code(), c.code);
    EXPECT_EQ(got.status.error_message(), c.message);
    EXPECT_EQ(got.chunks, c.want_chunks);
    EXPECT_FALSE(got.extra_fields);
    auto calls = backend_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, testing::kStreamDownloadedFile);
    EXPECT_EQ(calls[0].request_as<store::v1::StreamDownloadedFileRequest>().id(), "f-1");
    EXPECT_EQ(calls[0].metadata.count("currentuserid"), 0u);
    EXPECT_TRUE(backend_.wait_for_in_flight(0, kWait));
  }

  // Over the store connection's message limit: the chunks before it arrive, then a failure.
  backend_.push_answer(testing::kStreamDownloadedFile, testing::Answer::stream(store_chunks({"a", "b", over_limit})));
  auto got = download("f-2");
  EXPECT_EQ(got.chunks, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << got.status.error_message();
  EXPECT_TRUE(backend_.wait_for_in_flight(0, kWait));
}

TEST_F(StreamFileContentsTest, SlowAgentFillsTheQueueButNeverMoreThanItsBound) {
  // Far more than the queue and the transports' windows hold together, so that an agent that does
  // not read brings the relay to a stop with a full queue.
  const auto chunks = numbered_chunks(1000, 64 * 1024);
  backend_.push_answer(testing::kStreamDownloadedFile, testing::Answer::stream(store_chunks(chunks)));
  stream_file_contents::reset_most_queued();

  auto context = agent_context();
  auto reader = open(context.get(), "big");
  // The agent reads nothing until the queue is full.
  ASSERT_TRUE(stream_file_contents::wait_for_observed_relays(
      [](const auto& seen) { return seen.most_queued >= stream_file_contents::kQueueCapacity; }, kWait));
  // The store is held back, not read to the end into memory.
  EXPECT_EQ(backend_.in_flight(), 1u);

  auto got = read_to_end(*reader);
  EXPECT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_EQ(got.chunks.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(got.chunks[i], chunks[i]) << "chunk " << i;
  EXPECT_EQ(stream_file_contents::observed_relays().most_queued, stream_file_contents::kQueueCapacity);
}

TEST_F(StreamFileContentsTest, AgentLeavingCancelsTheStoreStream) {
  // The relay may be waiting for room in the queue (the store sends fast), or for the store's
  // next chunk (the store stalls): either way it ends and the store's call is cancelled.
  struct Case {
    const char* name;
    std::chrono::milliseconds per_message_delay;
  };
  const Case cases[] = {{"store sending", 0ms}, {"store stalled", std::chrono::milliseconds(1h)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    auto answer = testing::Answer::stream(store_chunks(numbered_chunks(1000, 64 * 1024)));
    answer.per_message_delay = c.per_message_delay;
    backend_.push_answer(testing::kStreamDownloadedFile, answer);
    const auto ended_before = stream_file_contents::observed_relays().ended;

    auto context = agent_context();
    auto reader = open(context.get(), "f-1");
    agent::v2::StreamFileContentsResponse first;
    ASSERT_TRUE(reader->Read(&first));
    EXPECT_EQ(first.chunk().substr(0, 2), "0:");
    context->TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

    EXPECT_TRUE(backend_.wait_for_cancelled(testing::kStreamDownloadedFile, kWait));
    EXPECT_TRUE(relays_ended(ended_before + 1));
    EXPECT_TRUE(backend_.wait_for_in_flight(0, kWait));
  }
}

}  // namespace
}  // namespace tarvex::agent_server::v2
