// GetFileInfo against a fake store: what the agent gets for each kind of store answer.
#include "get_file_info.h"

#include <google/protobuf/util/message_differencer.h>

#include "handler_test_fixture.h"
#include "tarvex/store/v1/file_info_ops.pb.h"

namespace tarvex::agent_server::v2 {
namespace {

using google::protobuf::util::MessageDifferencer;

// The four cases cover a found record, an OK answer without the record, and two store refusals
// whose code and message reach the agent as the store gave them; the empty id case shows the
// handler forwards an empty id to the store instead of refusing it itself.
TEST_F(HandlerTest, GetFileInfoPassesTheStoresAnswerOn) {
  store::v1::FindFileInfoResponse found;
  found.mutable_file_info()->set_id("f-1");
  found.mutable_file_info()->set_size(4096);
  found.mutable_file_info()->set_filename("firmware.bin");
  // created_at is set only on the store's record; `converted` copies the other three fields and is
  // the whole expected answer.
  found.mutable_file_info()->mutable_created_at()->set_seconds(1700000000);
  agent::v2::GetFileInfoResponse converted;
  converted.mutable_file_info()->set_id("f-1");
  converted.mutable_file_info()->set_size(4096);
  converted.mutable_file_info()->set_filename("firmware.bin");

  struct Case {
    const char* name;
    std::string id;
    testing::Answer answer;
    grpc::StatusCode code;
    std::string message;
    agent::v2::GetFileInfoResponse want;
  };
  const Case cases[] = {
      {"found", "f-1", testing::Answer::of(found), grpc::StatusCode::OK, "", converted},
      {"answer without the record", "f-2", testing::Answer::of(store::v1::FindFileInfoResponse{}),
       grpc::StatusCode::OK, "", {}},
      {"refused", "f-3", testing::Answer::failure(grpc::StatusCode::NOT_FOUND, "no file f-3"),
       grpc::StatusCode::NOT_FOUND, "no file f-3", {}},
      {"empty id forwarded", "", testing::Answer::failure(grpc::StatusCode::INVALID_ARGUMENT, "empty id"),
       grpc::StatusCode::INVALID_ARGUMENT, "empty id", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the count of exactly one backend call sees only this case's
    // call.
    backend_.clear_calls();
    backend_.push_answer(testing::kFindFileInfo, c.answer);
    agent::v2::GetFileInfoRequest request;
    request.set_id(c.id);
    agent::v2::GetFileInfoResponse response;
    auto context = agent_context("u-1");
    // agent_context("u-1") attaches a user id, so the check on the forwarded metadata below has
    // something to leak.
    auto status = stub_->GetFileInfo(context.get(), request, &response);

    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // Compared whole: nothing of the store's creation time may reach the agent, not even as an
    // unknown field.
    EXPECT_EQ(response.SerializeAsString(), c.want.SerializeAsString()) << response.DebugString();
    // The byte comparison above also catches unknown fields, while the differencer gives a
    // field-by-field check of the same answer.
    EXPECT_TRUE(MessageDifferencer::Equals(response, c.want));
    auto calls = backend_.calls();
    // One request makes exactly one store call, with no retry, whether the store answers or
    // refuses.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, testing::kFindFileInfo);
    EXPECT_EQ(calls[0].request_as<store::v1::FindFileInfoRequest>().id(), c.id);
    EXPECT_EQ(calls[0].metadata.count("currentuserid"), 0u);  // the store is not told who asks
  }
}

}  // namespace
}  // namespace tarvex::agent_server::v2
