// The device quota against a fake store: the three reads, the limit arithmetic and the plan
// metadata reader.
#include "device_quota.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend_methods.h"
#include "fake_backend.h"
#include "log_capture.h"
#include "runtime.h"
#include "service_offerings.h"

namespace tarvex::common::device_quota {
namespace {

namespace store = tarvex::store::v1;
using google::protobuf::util::MessageDifferencer;
using testing::Answer;

// Each case pairs a metadata document with the max_devices it should yield; whitespace around the
// object, keys other than maxDevices and nested maxDevices keys do not change the result.
TEST(ParsePlanMetadata, ReadsMaxDevicesAndIgnoresOtherKeys) {
  struct Case {
    const char* json;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {R"({"maxDevices":5})", 5u},
      {" \n{ \"maxDevices\" : 0 }\t", 0u},
      {R"({"maxDevices":4294967295})", 4294967295u},
      {R"({"maxDevices":null})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"tier":"gold","limits":{"maxDevices":"nested, ignored"},"list":[1,-2.5,{}],"maxDevices":3})", 3u},
      {R"({"maxDevices":7,"after":{"x":[true,null]}})", 7u},
  };
  // ASSERT stops the test at the first case that fails to parse, and its message shows the JSON
  // and the error.
  for (const auto& c : cases) {
    auto got = parse_plan_metadata(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.status().error_message();
    EXPECT_EQ(got->max_devices, c.want) << c.json;
  }
}

TEST(ParsePlanMetadata, RefusesWhatIsNotAPlanMetadataObject) {
  // Covers duplicate root keys, each refused kind of maxDevices value, an empty or non-object
  // document, trailing content, an unclosed object and a trailing comma.
  const char* cases[] = {
      R"({"maxDevices":1,"maxDevices":2})",
      R"({"a":1,"a":1})",
      R"({"maxDevices":-1})",
      R"({"maxDevices":-9999999999})",
      R"({"maxDevices":2.5})",
      R"({"maxDevices":2.0})",
      R"({"maxDevices":1e3})",
      R"({"maxDevices":4294967296})",
      R"({"maxDevices":184467440737095516160})",
      R"({"maxDevices":"5"})",
      R"({"maxDevices":true})",
      R"({"maxDevices":[5]})",
      R"({"maxDevices":{}})",
      "",
      "null",
      "[]",
      "5",
      "{} {}",
      R"({"maxDevices":5)",
      "{\"maxDevices\":5,}",
  };
  for (const char* json : cases) {
    auto got = parse_plan_metadata(json);
    ASSERT_FALSE(got.ok()) << json;
    EXPECT_EQ(got.status().error_code(), grpc::StatusCode::INTERNAL) << json;
    // Only the code and a non-empty message are checked, not the wording.
    EXPECT_FALSE(got.status().error_message().empty()) << json;
  }
  // Nesting is bounded, so a hostile plan cannot make the reader walk without end.
  std::string deep = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The root object is depth 1, so the 64th array reaches depth 65 and the handler stops the
  // reader there.
  EXPECT_FALSE(parse_plan_metadata(deep).ok());
}

class DeviceQuotaTest : public ::testing::Test {
 protected:
  // Scripts the three answers: the user's instances (by plan id), the plan, and n devices. Defaults,
  // not queued answers, so that a case which stops early leaves nothing behind for the next.
  void script(std::vector<std::string> plan_ids, std::optional<std::string> metadata_json, int devices) {
    // Each instance carries only a plan id; the plan answered always has id plan-sm, whatever plan
    // id is asked for.
    store::FindServiceInstancesResponse instances;
    for (auto& plan_id : plan_ids) instances.add_service_instances()->set_plan_id(plan_id);
    backend_.set_default(testing::kFindServiceInstances, Answer::of(instances));
    store::FindPlanResponse plan;
    plan.mutable_plan()->set_id("plan-sm");
    if (metadata_json) plan.mutable_plan()->set_metadata_json(*metadata_json);
    backend_.set_default(testing::kFindPlan, Answer::of(plan));
    store::FindDevicesResponse found;
    for (int i = 0; i < devices; ++i) found.add_devices()->set_id("d" + std::to_string(i));
    backend_.set_default(testing::kFindDevices, Answer::of(found));
  }

  // Runs the check on the fixture's runtime and blocks on the future, so each call finishes before
  // the next assertion.
  grpc::Status check(const std::string& user = "acct-1") {
    return boost::asio::co_spawn(runtime_.executor(), can_add_device_based_on_systems_management_plan(channel_, user),
                                 boost::asio::use_future)
        .get();
  }

  // Copies methods_called into a vector of strings so it can be compared with all_three and the
  // other expected lists.
  std::vector<std::string> methods() const {
    std::vector<std::string> paths;
    for (const auto& m : backend_.methods_called()) paths.push_back(m);
    return paths;
  }

  static std::vector<std::string> all_three() {
    return {std::string(testing::kFindServiceInstances), std::string(testing::kFindPlan),
            std::string(testing::kFindDevices)};
  }

  static std::string limit_message(int limit) {
    return "You have reached the limit of " + std::to_string(limit) +
           " devices allowed by your Systems Managementservice plan; you may upgrade your plan from your profile";
  }

  // backend_ is declared before channel_ because members are built in declaration order, and
  // channel_ reads backend_.address().
  Runtime runtime_{1};
  testing::FakeBackend backend_;
  std::shared_ptr<grpc::Channel> channel_ = grpc::CreateChannel(backend_.address(), grpc::InsecureChannelCredentials());
};

TEST_F(DeviceQuotaTest, LimitAgainstDeviceCount) {
  struct Case {
    std::optional<std::string> metadata_json;
    int devices;
    std::optional<int> refused_at;  // the limit named in the refusal
  };
  // Worked limits: 4 devices under 5 pass; 5 or 6 under 5 are refused at 5; 0 under 0 is refused;
  // 0 under 1 passes. Absent, empty or null metadata never limits, even with 500 devices.
  const Case cases[] = {
      {R"({"maxDevices":5})", 4, std::nullopt},
      {R"({"maxDevices":5})", 5, 5},
      {R"({"maxDevices":5})", 6, 5},
      {R"({"maxDevices":0})", 0, 0},
      {R"({"maxDevices":1})", 0, std::nullopt},
      {std::nullopt, 500, std::nullopt},
      {"{}", 3, std::nullopt},
      {R"({"maxDevices":null})", 3, std::nullopt},
      {R"({"tier":"gold","maxDevices":2})", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata_json.value_or("(absent)") + " with " + std::to_string(c.devices) + " devices");
    // Calls are cleared for each case so that methods() sees only this case's three reads; script
    // replaces the previous defaults.
    backend_.clear_calls();
    script({"plan-sm"}, c.metadata_json, c.devices);
    auto status = check();
    if (c.refused_at) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(status.error_message(), limit_message(*c.refused_at));
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
    // The devices are counted whether or not the plan has a limit.
    EXPECT_EQ(methods(), all_three());
  }
}

TEST_F(DeviceQuotaTest, ReadsExactlyTheUsersInstancesFirstPlanAndDeviceIds) {
  // Two instances are scripted to show that only the first one's plan is read.
  script({"plan-first", "plan-second"}, R"({"maxDevices":9})", 2);
  auto counted = boost::asio::co_spawn(runtime_.executor(), get_device_count_and_quota(channel_, "acct-7"),
                                       boost::asio::use_future)
                     .get();
  ASSERT_TRUE(counted.ok()) << counted.status().error_message();
  // 2 devices and the first plan's limit of 9.
  EXPECT_EQ(*counted, (DeviceCountAndQuota{2u, 9u}));

  auto calls = backend_.calls();
  ASSERT_EQ(calls.size(), 3u);
  store::FindServiceInstancesRequest want_instances;
  // Written out literally, the service id must equal kSystemsManagementServiceId for this
  // comparison to hold.
  want_instances.mutable_filter()->set_service_id("c0fmuk2btmiltagla5d0");
  want_instances.mutable_filter()->set_owner_account_id("acct-7");
  EXPECT_TRUE(MessageDifferencer::Equals(calls[0].request_as<store::FindServiceInstancesRequest>(), want_instances))
      << calls[0].request_as<store::FindServiceInstancesRequest>().DebugString();
  // The plan is asked for by the first instance's plan id.
  EXPECT_EQ(calls[1].request_as<store::FindPlanRequest>().id(), "plan-first");
  store::FindDevicesRequest want_devices;
  want_devices.mutable_filter()->set_owner_account_id("acct-7");
  want_devices.mutable_field_mask()->add_paths("id");
  EXPECT_TRUE(MessageDifferencer::Equals(calls[2].request_as<store::FindDevicesRequest>(), want_devices))
      << calls[2].request_as<store::FindDevicesRequest>().DebugString();
}

TEST_F(DeviceQuotaTest, UserWithoutInstanceIsRefusedBeforeThePlanIsRead) {
  testing::LogCapture log;
  script({}, R"({"maxDevices":9})", 0);
  auto status = check("acct-none");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Current user does not have a Systems Management service instance");
  // Only the instance read happens; the plan and the devices are never asked for.
  EXPECT_EQ(methods(), std::vector<std::string>{std::string(testing::kFindServiceInstances)});
  EXPECT_EQ(log.lines(), std::vector<std::string>{testing::LogCapture::line(
                             logging::Level::Warn, "common::device_quota",
                             "Current user does not have a Systems Management service instance",
                             {{"account", "acct-none"}})});
}

TEST_F(DeviceQuotaTest, UnreadableMetadataIsInternalWithOneErrorLineNamingThePlan) {
  for (const char* json : {R"({"maxDevices":-1})", R"({"maxDevices":2.5})", R"({"maxDevices":4294967296})",
                           R"({"maxDevices":"ten"})", "not json"}) {
    SCOPED_TRACE(json);
    backend_.clear_calls();
    testing::LogCapture log;
    script({"plan-sm"}, json, 0);
    auto status = check();
    // The expected message comes from parse_plan_metadata itself, so the test checks that the
    // check passes the parse status through unchanged, without fixing its wording.
    auto description = parse_plan_metadata(json).status().error_message();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), description);
    // Exactly one error line, carrying the parse description and the plan's id.
    EXPECT_EQ(log.lines(), std::vector<std::string>{testing::LogCapture::line(
                               logging::Level::Error, "common::device_quota",
                               "Failed parsing max devices from plan metadata",
                               {{"e", description}, {"plan", "plan-sm"}})});
    // Nothing is counted after a failure.
    EXPECT_EQ(methods(), (std::vector<std::string>{std::string(testing::kFindServiceInstances),
                                                   std::string(testing::kFindPlan)}));
  }
}

TEST_F(DeviceQuotaTest, StoreFailuresPassThroughUnchanged) {
  const std::pair<std::string_view, grpc::Status> failures[] = {
      {testing::kFindServiceInstances, {grpc::StatusCode::UNAVAILABLE, "store is resting"}},
      {testing::kFindPlan, {grpc::StatusCode::NOT_FOUND, "no plan p"}},
      {testing::kFindDevices, {grpc::StatusCode::PERMISSION_DENIED, "nope"}},
  };
  for (std::size_t failing = 0; failing < std::size(failures); ++failing) {
    const auto& [method, failure] = failures[failing];
    backend_.clear_calls();
    script({"plan-sm"}, R"({"maxDevices":9})", 1);
    // Queues the failure for the method under test on top of the scripted defaults.
    backend_.push_answer(method, Answer::failure(failure.error_code(), failure.error_message()));
    auto status = check();
    EXPECT_EQ(status.error_code(), failure.error_code()) << method;
    EXPECT_EQ(status.error_message(), failure.error_message()) << method;
    // Each failure stops the sequence: a failing instance read makes 1 call, a failing plan read
    // 2, and a failing device read 3.
    EXPECT_EQ(backend_.calls().size(), failing + 1) << method;
  }
}

TEST_F(DeviceQuotaTest, PlanAnswerWithoutPlanIsInternal) {
  store::FindServiceInstancesResponse instances;
  instances.add_service_instances()->set_plan_id("p");
  // Only the instance answer is queued; this fixture instance has no defaults, since script is not
  // called.
  backend_.push_answer(testing::kFindServiceInstances, Answer::of(instances));
  // FindPlan is not scripted: the fake answers an empty message.
  auto status = check();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "FindPlan answered without a plan");
  // Two calls: the devices are never read after the missing plan.
  EXPECT_EQ(backend_.calls().size(), 2u);
}

}  // namespace
}  // namespace tarvex::common::device_quota
