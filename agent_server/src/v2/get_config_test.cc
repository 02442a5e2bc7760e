// GetConfig against a fake store: what the agent gets for each kind of store answer.
#include "get_config.h"

#include <google/protobuf/util/message_differencer.h>

#include "handler_test_fixture.h"
#include "store_to_agent/config.h"
#include "tarvex/store/v1/device_config_ops.pb.h"

namespace tarvex::agent_server::v2 {
namespace {

using google::protobuf::util::MessageDifferencer;

// Each case queues one store answer, calls GetConfig through the real stub, and checks the status,
// the response and that exactly one FindDeviceConfig call carrying the request's id reached the
// store.
TEST_F(HandlerTest, GetConfigPassesTheStoresAnswerOn) {
  store::v1::FindDeviceConfigResponse found;
  auto* stored = found.mutable_device_config();
  stored->set_id("cfg-1");
  stored->set_agent_id("agent-1");
  // Enum value 7 is taken as is; the expected response comes from the same convert_config, so this
  // test checks pass-through, not the conversion's rules.
  stored->set_indicator_led(static_cast<store::v1::RedfishIndicatorLED>(7));
  stored->add_lambdas()->set_id("l-1");
  stored->add_bundles()->set_name("never sent");
  found.set_hash_md5("0123456789abcdef");
  agent::v2::GetConfigResponse converted;
  *converted.mutable_config() = proto::store_to_agent::convert_config(found.device_config());

  struct Case {
    const char* name;
    std::string id;
    testing::Answer answer;
    grpc::StatusCode code;
    std::string message;
    agent::v2::GetConfigResponse want;
  };
  const Case cases[] = {
      {"found", "cfg-1", testing::Answer::of(found), grpc::StatusCode::OK, "", converted},
      {"found again, same answer", "cfg-1", testing::Answer::of(found), grpc::StatusCode::OK, "", converted},
      {"answer without the record", "cfg-2", testing::Answer::of(store::v1::FindDeviceConfigResponse{}),
       grpc::StatusCode::OK, "", {}},
      {"not found", "cfg-3", testing::Answer::failure(grpc::StatusCode::NOT_FOUND, "no config cfg-3"),
       grpc::StatusCode::NOT_FOUND, "no config cfg-3", {}},
      {"store down", "cfg-4", testing::Answer::failure(grpc::StatusCode::UNAVAILABLE, "connection refused"),
       grpc::StatusCode::UNAVAILABLE, "connection refused", {}},
      {"empty id forwarded", "", testing::Answer::failure(grpc::StatusCode::INVALID_ARGUMENT, "empty id"),
       grpc::StatusCode::INVALID_ARGUMENT, "empty id", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first makes calls() hold only this case's store call.
    backend_.clear_calls();
    backend_.push_answer(testing::kFindDeviceConfig, c.answer);
    agent::v2::GetConfigRequest request;
    request.set_id(c.id);
    agent::v2::GetConfigResponse response;
    auto context = agent_context("u-1");
    auto status = stub_->GetConfig(context.get(), request, &response);

    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // Byte equality also fails on a differing field order in serialization; MessageDifferencer
    // compares by field values.
    EXPECT_EQ(response.SerializeAsString(), c.want.SerializeAsString()) << response.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(response, c.want));
    auto calls = backend_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, testing::kFindDeviceConfig);
    EXPECT_EQ(calls[0].request_as<store::v1::FindDeviceConfigRequest>().id(), c.id);
    // The agent's metadata stays with the agent.
    EXPECT_EQ(calls[0].metadata.count("currentuserid"), 0u);
  }
}

}  // namespace
}  // namespace tarvex::agent_server::v2
