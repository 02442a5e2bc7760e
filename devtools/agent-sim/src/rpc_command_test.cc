// The rpc mode against an in-process Agent server: the answer as JSON, and the exit statuses.
#include "rpc_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_agent_server.h"
#include "json/tunnel_json.h"

namespace tarvex::agent_sim {
namespace {

using testing::FakeAgentServer;
namespace agent = tarvex::agent::v2;

// Each test gets its own in-process server and empty output streams, so call records and output
// never carry over between tests.
class RpcTest : public ::testing::Test {
 protected:
  RpcOptions options(const std::string& device, const std::string& request_json) {
    RpcOptions o;
    o.server = fake_.address();
    o.user = "user-9";
    o.device_id = device;
    o.request_json = request_json;
    // Well under the 70 s default, so a hung call fails the test in bounded time.
    o.timeout = std::chrono::seconds(20);
    return o;
  }

  FakeAgentServer fake_;
  std::ostringstream out_, err_;
};

TEST_F(RpcTest, PrintsTheAgentsAnswerAsTunnelJson) {
  agent::TunnelAgentToServer answer;
  answer.set_id(9);
  answer.set_response_to_id(3);
  answer.mutable_get_redfish_computer_system_response()->mutable_redfish_computer_system()->set_manufacturer("M");
  fake_.answer_rpc("dev-1", answer);

  // The 64-bit ids travel as JSON strings: "5" here arrives as the number 5, and the answer's 9
  // and 3 come back as "9" and "3".
  EXPECT_EQ(rpc(options("dev-1", R"({"id":"5","getRedfishComputerSystemRequest":{}})"), out_, err_), 0);

  // The empty actions list is written out as [], so the expected text has to include it.
  EXPECT_EQ(out_.str(), R"({"id":"9","responseToId":"3","getRedfishComputerSystemResponse":{"redfishComputerSystem":{"manufacturer":"M","actions":[]}}})"
                        "\n");
  EXPECT_EQ(err_.str(), "");
  auto requests = fake_.rpc_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].device_id(), "dev-1");
  EXPECT_EQ(requests[0].request().id(), 5u);
  EXPECT_TRUE(requests[0].request().has_get_redfish_computer_system_request());
  EXPECT_EQ(fake_.calls()[0].user, "user-9");
}

TEST_F(RpcTest, FailedCallPrintsCodeAndMessageAndExitsOne) {
  // No answer is registered for "dev-unknown", so the fake refuses the call and rpc maps that
  // failure to exit status 1 with nothing on out.
  EXPECT_EQ(rpc(options("dev-unknown", R"({"noopRequest":{}})"), out_, err_), 1);
  EXPECT_EQ(err_.str(), "error: NOT_FOUND: no tunnel for device\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RpcTest, RequestThatDoesNotReadIsRefusedBeforeAnyCall) {
  // Three ways to fail reading: truncated JSON, text left over after a complete object, and an
  // enum value that is not one of the enum's names.
  for (const char* text : {"{", R"({"noopRequest":{}} x)", R"({"redfishResetRequest":{"resetType":"RT_Bogus"}})"}) {
    SCOPED_TRACE(text);
    std::ostringstream out, err;
    EXPECT_EQ(rpc(options("dev-1", text), out, err), 2);
    // An rfind starting at position 0 returning 0 is a starts-with check.
    EXPECT_EQ(err.str().rfind("error: the request does not read as a tunnel message: ", 0), 0u) << err.str();
  }
  // Checked once after the loop, so none of the three requests reached the server.
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace tarvex::agent_sim
