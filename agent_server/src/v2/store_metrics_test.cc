// StoreMetrics against a fake store: the labels every metric gets, the chassis walk, failures and
// who may store metrics for a device.
#include "v2/store_metrics.h"

#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>

#include <functional>
#include <limits>
#include <map>

#include "handler_test_fixture.h"
#include "v2/entitlement.h"
#include "log_capture.h"
#include "tarvex/store/v1/chassis_ops.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/metric_ops.pb.h"

namespace tarvex::agent_server::v2 {
namespace {

using testing::Answer;
using Labels = std::vector<std::pair<std::string, std::string>>;
// Log target that each LogCapture here listens on; every expected log line is built with it as
// well.
constexpr std::string_view kTarget = "tarvex_agent_server_new::v2::store_metrics";

// Copies a stored metric's label pairs into name/value pairs in their stored order, so comparisons
// against Labels also check the order.
Labels labels_of(const store::v1::Metric& metric) {
  Labels labels;
  for (const auto& pair : metric.labels()) labels.emplace_back(pair.name(), pair.value());
  return labels;
}

// Builds a located device d1 named node-7 whose owner team is t1. Each flag drops one part:
// chassis removes both the device's chassis_id and the chassis record C1/sled-1. The team carries
// owner u-owner and member u-member, which the entitlement test relies on.
store::v1::LocateDeviceResponse located_device(bool chassis = true, bool facility = true, bool team = true) {
  store::v1::LocateDeviceResponse located;
  auto* device = located.mutable_device();
  device->set_id("d1");
  device->set_name("node-7");
  device->set_owner_team_id("t1");
  if (chassis) {
    device->set_chassis_id("C1");
    located.mutable_chassis()->set_id("C1");
    located.mutable_chassis()->set_name("sled-1");
  }
  if (facility) {
    located.mutable_facility()->set_id("f1");
    located.mutable_facility()->set_name("Lab");
  }
  if (team) {
    located.mutable_team()->set_id("t1");
    located.mutable_team()->set_name("Ops");
    located.mutable_team()->set_owner_account_id("u-owner");
    located.mutable_team()->add_member_account_ids("u-member");
  }
  return located;
}

// FindDevices answer listing devices by id only; an empty list stands for an agent that owns no
// device.
Answer devices_for_agent(std::vector<std::string> ids) {
  store::v1::FindDevicesResponse found;
  for (auto& id : ids) found.add_devices()->set_id(id);
  return Answer::of(found);
}

// Chassis answers by id: parent per id, or a failure for ids mapped to "!fail".
void serve_chassis(testing::FakeBackend& backend, std::map<std::string, std::string> parents) {
  // Installs a handler rather than one queued answer, so it serves as many FindChassis calls as
  // the chain walk makes. An id with no entry, or an empty parent, answers with no
  // parent_chassis_id, which marks the top of the chain. An id mapped to "!fail" answers
  // UNAVAILABLE.
  backend.set_handler(testing::kFindChassis, [parents](const testing::Call& call) {
    auto id = call.request_as<store::v1::FindChassisRequest>().id();
    auto parent = parents.find(id);
    if (parent != parents.end() && parent->second == "!fail") {
      return Answer::failure(grpc::StatusCode::UNAVAILABLE, "chassis lookup failed");
    }
    store::v1::FindChassisResponse found;
    found.mutable_chassis()->set_id(id);
    if (parent != parents.end() && !parent->second.empty()) found.mutable_chassis()->set_parent_chassis_id(parent->second);
    return Answer::of(found);
  });
}

// Request from agent-1 with a gauge family "temperature" that has no help and two metrics, and a
// histogram family "latency" with help. The latency metric carries its own tarvex_job label and
// three buckets but no timestamp.
agent::v2::StoreMetricsRequest two_families() {
  agent::v2::StoreMetricsRequest request;
  request.set_agent_id("agent-1");
  auto* temperature = request.add_metric_families();
  temperature->set_name("temperature");
  temperature->set_field_type(agent::v2::GAUGE);
  for (double value : {40.5, 41.0}) {
    auto* metric = temperature->add_metrics();
    metric->mutable_gauge()->set_value(value);
    auto* own = metric->add_labels();
    own->set_name("sensor");
    // 40.5 < 41 gives "cpu"; 41.0 is not below 41 and gives "board", so the two gauge metrics are
    // told apart by label.
    own->set_value(value < 41 ? "cpu" : "board");
  }
  auto* latency = request.add_metric_families();
  latency->set_name("latency");
  latency->set_help("Request latency");
  latency->set_field_type(agent::v2::HISTOGRAM);
  auto* metric = latency->add_metrics();
  auto* job = metric->add_labels();
  job->set_name("tarvex_job");
  job->set_value("mine");
  for (double bound : {0.5, 1.0, 5.0}) metric->mutable_histogram()->add_bucket()->set_upper_bound(bound);
  return request;
}

// Service labels expected, in order, for located_device() with chain C1 then C2. The order is the
// chassis id and name, one tarvex_chassisId_<id>=1 row per chain link, instance and device,
// facility, team, and tarvex_job always last.
const Labels kFullLabels = {
    {"tarvex_chassisId", "C1"}, {"tarvex_chassis", "sled-1"}, {"tarvex_chassisId_C1", "1"},
    {"tarvex_chassisId_C2", "1"}, {"tarvex_instance", "node-7"}, {"tarvex_deviceId", "d1"},
    {"tarvex_device", "node-7"}, {"tarvex_facilityId", "f1"}, {"tarvex_facility", "Lab"},
    {"tarvex_teamId", "t1"}, {"tarvex_team", "Ops"}, {"tarvex_job", "tarvex-agent"},
};

// Rows appear only for parts the located device has. Chain rows come from the chain argument
// alone: chain X with no chassis record still yields tarvex_chassisId_X. An empty response yields
// only tarvex_job.
TEST(StoreMetricsLabels, RowsInOrderForWhatTheDeviceHas) {
  store::v1::LocateDeviceResponse bare;
  struct Case {
    const char* name;
    store::v1::LocateDeviceResponse located;
    std::vector<std::string> chain;
    Labels want;
  };
  const Case cases[] = {
      {"everything", located_device(), {"C1", "C2"}, kFullLabels},
      {"no chassis, facility or team", located_device(false, false, false), {},
       {{"tarvex_instance", "node-7"}, {"tarvex_deviceId", "d1"}, {"tarvex_device", "node-7"},
        {"tarvex_job", "tarvex-agent"}}},
      {"chain without a chassis record", located_device(false, true, false), {"X"},
       {{"tarvex_chassisId_X", "1"}, {"tarvex_instance", "node-7"}, {"tarvex_deviceId", "d1"},
        {"tarvex_device", "node-7"}, {"tarvex_facilityId", "f1"}, {"tarvex_facility", "Lab"},
        {"tarvex_job", "tarvex-agent"}}},
      {"nothing located", bare, {}, {{"tarvex_job", "tarvex-agent"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Labels got;
    // Flattened in the returned order so EXPECT_EQ checks the row order too.
    for (const auto& pair : store_metrics::hierarchy_labels(c.located, c.chain)) got.emplace_back(pair.name(), pair.value());
    EXPECT_EQ(got, c.want);
  }
}

// The request is written straight from the agent's families; it must decode to exactly the
// typed conversion with the labels appended (fields may come in another order).
TEST(StoreMetricsEncoding, BytesEqualTheConvertedAndLabelledRequest) {
  // Adds unknown varint field `field` with value 7 to a message, to show that the encoder drops
  // unknown fields rather than passing them on.
  auto with_unknown = [](auto* message, int field) {
    message->GetReflection()->MutableUnknownFields(message)->AddVarint(field, 7);
  };
  struct Case {
    const char* name;
    std::function<void(agent::v2::MetricFamily*)> fill;
  };
  const Case cases[] = {
      {"empty family", [](auto*) {}},
      {"every value kind",
       [](agent::v2::MetricFamily* f) {
         f->set_name("node_load");
         f->set_help("Load.");
         f->set_field_type(agent::v2::HISTOGRAM);
         auto* m = f->add_metrics();
         // A negative timestamp must survive encoding like any other value.
         m->set_timestamp_ms(-5);
         auto* l = m->add_labels();
         l->set_name("tarvex_job");
         l->set_value("agent's own");
         m->mutable_gauge();  // present though zero
         f->add_metrics()->mutable_counter()->set_value(2.5);
         f->add_metrics()->mutable_untyped()->set_value(-1);
         auto* summary = f->add_metrics()->mutable_summary();
         summary->set_sample_count(3);
         summary->add_quantile()->set_quantile(0.5);
         auto* histogram = f->add_metrics()->mutable_histogram();
         // Extreme doubles (1e300, an infinite bucket bound) must come out bit-identical to the
         // typed conversion.
         histogram->set_sample_sum(1e300);
         histogram->add_bucket()->set_upper_bound(std::numeric_limits<double>::infinity());
         f->add_metrics();  // no value at all
       }},
      {"empty help absent, unknown enum number kept",
       [](agent::v2::MetricFamily* f) {
         f->set_name("x");
         // Casts -3, a number with no enum constant, into field_type; the encoded bytes must still
         // carry it.
         f->set_field_type(static_cast<agent::v2::MetricType>(-3));
         f->add_metrics()->mutable_gauge()->set_value(1);
       }},
      {"unknown fields dropped",
       [&](agent::v2::MetricFamily* f) {
         with_unknown(f, 9);
         auto* m = f->add_metrics();
         with_unknown(m->add_labels(), 5);
         with_unknown(m->mutable_histogram()->add_bucket(), 6);
       }},
      {"a long metric", [](agent::v2::MetricFamily* f) {
         auto* m = f->add_metrics();
         // 300 labels of about 100 bytes each make a metric over 30000 bytes, so its length prefix
         // needs a three-byte varint.
         for (int i = 0; i < 300; ++i) m->add_labels()->set_value(std::string(100, 'v'));
       }},
  };
  // Every case runs twice: once with no labels appended and once with the full hierarchy set.
  const std::vector<store::v1::MetricLabelPair> label_sets[] = {
      {}, store_metrics::hierarchy_labels(located_device(), {"C1", "C2"})};
  for (const auto& c : cases) {
    for (const auto& labels : label_sets) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << labels.size() << " labels");
      store_metrics::AgentFamilies families;
      families.Add();  // an empty family before, one after
      c.fill(families.Add());
      families.Add()->set_name("after");

      // The reference result: the typed conversion followed by append_labels, which the direct
      // encoding must match.
      store::v1::StoreMetricsRequest typed;
      *typed.mutable_metric_families() = store_metrics::convert_metric_families(families);
      store_metrics::append_labels(typed.mutable_metric_families(), labels);

      // The encoded request is dumped into slices and concatenated, so the test parses exactly the
      // bytes that would be sent.
      auto encoded = store_metrics::encode_labelled_request(families, labels);
      std::vector<grpc::Slice> slices;
      ASSERT_TRUE(encoded.Dump(&slices).ok());
      std::string bytes;
      for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      store::v1::StoreMetricsRequest decoded;
      ASSERT_TRUE(decoded.ParseFromString(bytes));
      // MessageDifferencer compares by field, not by wire order, so fields written in another
      // order still count as equal.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, typed))
          << decoded.DebugString() << "\nwanted\n" << typed.DebugString();
      EXPECT_EQ(decoded.ByteSizeLong(), typed.ByteSizeLong());  // nothing unknown passed along
    }
  }
}

// Checks the whole path: FindDevices by agent, LocateDevice for the first device, one FindChassis
// per chain link, then a single StoreMetrics carrying every metric with the service labels
// appended.
TEST_F(HandlerTest, StoreMetricsLabelsEveryMetricAndStoresThem) {
  testing::LogCapture log{std::string(kTarget)};
  // Two devices are listed; only d1, the first, is located.
  backend_.push_answer(testing::kFindDevices, devices_for_agent({"d1", "d2"}));
  backend_.push_answer(testing::kLocateDevice, Answer::of(located_device()));
  // Chain C1 → C2 → top, since C2's empty parent ends the walk after two lookups.
  serve_chassis(backend_, {{"C1", "C2"}, {"C2", ""}});

  agent::v2::StoreMetricsResponse response;
  auto context = agent_context();
  auto status = stub_->StoreMetrics(context.get(), two_families(), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();

  EXPECT_THAT(backend_.methods_called(),
              ::testing::ElementsAre(testing::kFindDevices, testing::kLocateDevice, testing::kFindChassis,
                                     testing::kFindChassis, testing::kStoreMetrics));
  auto calls = backend_.calls();
  auto find = calls[0].request_as<store::v1::FindDevicesRequest>();
  store::v1::FindDevicesRequest want_find;
  want_find.mutable_filter()->set_agent_id("agent-1");
  // Comparing serialized bytes fails on any extra field set, not only on a wrong agent_id.
  EXPECT_EQ(find.SerializeAsString(), want_find.SerializeAsString());  // only agent_id, no field mask
  EXPECT_EQ(calls[1].request_as<store::v1::LocateDeviceRequest>().id(), "d1");  // the first listed device
  EXPECT_EQ(calls[2].request_as<store::v1::FindChassisRequest>().id(), "C1");
  EXPECT_EQ(calls[3].request_as<store::v1::FindChassisRequest>().id(), "C2");
  EXPECT_FALSE(calls[3].request_as<store::v1::FindChassisRequest>().include_related());

  auto stored = calls[4].request_as<store::v1::StoreMetricsRequest>();
  ASSERT_EQ(stored.metric_families_size(), 2);
  // temperature was sent without help, so the stored family has no help field at all rather than
  // an empty one.
  EXPECT_FALSE(stored.metric_families(0).has_help());
  EXPECT_EQ(stored.metric_families(1).help(), "Request latency");
  ASSERT_EQ(stored.metric_families(0).metrics_size(), 2);
  for (int i = 0; i < 2; ++i) {
    // The agent's own labels come first and the service labels are appended after them.
    Labels want = {{"sensor", i == 0 ? "cpu" : "board"}};
    want.insert(want.end(), kFullLabels.begin(), kFullLabels.end());
    EXPECT_EQ(labels_of(stored.metric_families(0).metrics(i)), want);
    EXPECT_EQ(stored.metric_families(0).metrics(i).gauge().value(), i == 0 ? 40.5 : 41.0);
  }
  const auto& histogram = stored.metric_families(1).metrics(0);
  Labels want = {{"tarvex_job", "mine"}};  // the agent's own stays, the service's is added beside it
  want.insert(want.end(), kFullLabels.begin(), kFullLabels.end());
  EXPECT_EQ(labels_of(histogram), want);
  // two_families never sets a timestamp, so the stored one stays 0.
  EXPECT_EQ(histogram.timestamp_ms(), 0);
  ASSERT_EQ(histogram.histogram().bucket_size(), 3);
  EXPECT_EQ(histogram.histogram().bucket(2).upper_bound(), 5.0);

  // n counts families: two here though three metrics were stored, and 0 in the no-families case.
  EXPECT_THAT(log.lines(), ::testing::ElementsAre(testing::LogCapture::line(logging::Level::Debug, kTarget,
                                                                             "Stored metrics", {{"n", "2"}})));
}

// The walk keeps an id whose lookup failed (C2 is still labelled), stops before revisiting an id
// in a cycle, and looks up a self parent once. A device without a chassis makes no lookups.
TEST_F(HandlerTest, StoreMetricsChassisChainEndsAtFailuresCyclesAndTheTop) {
  struct Case {
    const char* name;
    store::v1::LocateDeviceResponse located;
    std::map<std::string, std::string> parents;
    std::vector<std::string> chain;  // expected FindChassis ids and row-3 labels
  };
  const Case cases[] = {
      {"lookup of C2 fails", located_device(), {{"C1", "C2"}, {"C2", "!fail"}}, {"C1", "C2"}},
      {"cycle", located_device(), {{"C1", "C2"}, {"C2", "C1"}}, {"C1", "C2"}},
      {"self parent", located_device(), {{"C1", "C1"}}, {"C1"}},
      {"no chassis", located_device(false), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls are cleared per case so looked_up and stored see only this case's backend traffic.
    backend_.clear_calls();
    backend_.push_answer(testing::kFindDevices, devices_for_agent({"d1"}));
    backend_.push_answer(testing::kLocateDevice, Answer::of(c.located));
    serve_chassis(backend_, c.parents);
    agent::v2::StoreMetricsResponse response;
    auto context = agent_context();
    ASSERT_TRUE(stub_->StoreMetrics(context.get(), two_families(), &response).ok());

    std::vector<std::string> looked_up;
    store::v1::StoreMetricsRequest stored;
    for (const auto& call : backend_.calls()) {
      if (call.method == testing::kFindChassis) looked_up.push_back(call.request_as<store::v1::FindChassisRequest>().id());
      if (call.method == testing::kStoreMetrics) stored = call.request_as<store::v1::StoreMetricsRequest>();
    }
    EXPECT_EQ(looked_up, c.chain);
    std::vector<std::string> chain_labels;
    for (const auto& [name, value] : labels_of(stored.metric_families(0).metrics(0))) {
      // rfind(prefix, 0) == 0 is a prefix test. substr(17) strips "tarvex_chassisId_" (17
      // characters), leaving the chain id. The trailing underscore keeps the plain
      // tarvex_chassisId row out.
      if (name.rfind("tarvex_chassisId_", 0) == 0) chain_labels.push_back(name.substr(17));
    }
    EXPECT_EQ(chain_labels, c.chain);
  }
}

// Backend failures pass through with their own code and message and no log line. Only an agent
// with no device is logged and mapped to NOT_FOUND. An empty agent id returns OK without any
// backend call.
TEST_F(HandlerTest, StoreMetricsFailures) {
  auto empty_families = two_families();
  empty_families.clear_metric_families();
  auto no_agent = two_families();
  no_agent.set_agent_id("");
  struct Case {
    const char* name;
    agent::v2::StoreMetricsRequest request;
    std::vector<std::pair<std::string_view, Answer>> answers;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> methods;
    std::vector<std::string> log;
  };
  // Answers for a device without a chassis, so no FindChassis calls happen. No StoreMetrics answer
  // is queued, yet the no-families case expects that call to succeed.
  const auto ok_store = std::vector<std::pair<std::string_view, Answer>>{
      {testing::kFindDevices, devices_for_agent({"d1"})}, {testing::kLocateDevice, Answer::of(located_device(false))}};
  // ok_store with one more queued answer appended for `method`.
  auto with = [&](std::string_view method, Answer answer) {
    auto answers = ok_store;
    answers.emplace_back(method, std::move(answer));
    return answers;
  };
  const std::string stored_line = testing::LogCapture::line(logging::Level::Debug, kTarget, "Stored metrics", {{"n", "0"}});
  const std::string missing_line = testing::LogCapture::line(logging::Level::Error, kTarget,
                                                             "Failed locating device to store metrics",
                                                             {{"agent_id", "agent-1"}});
  // Copied into std::string so they can sit in the expected methods vectors compared with
  // methods_called().
  const std::string kFD(testing::kFindDevices), kLD(testing::kLocateDevice), kSM(testing::kStoreMetrics);
  const Case cases[] = {
      {"empty agent id", no_agent, {}, grpc::StatusCode::OK, "", {}, {}},
      {"unknown agent", two_families(), {{testing::kFindDevices, devices_for_agent({})}}, grpc::StatusCode::NOT_FOUND,
       "Failed locating device to store metrics", {kFD}, {missing_line}},
      {"device lookup fails", two_families(),
       {{testing::kFindDevices, Answer::failure(grpc::StatusCode::UNAVAILABLE, "store down")}},
       grpc::StatusCode::UNAVAILABLE, "store down", {kFD}, {}},
      {"locate fails", two_families(),
       {{testing::kFindDevices, devices_for_agent({"d1"})},
        {testing::kLocateDevice, Answer::failure(grpc::StatusCode::INTERNAL, "locate broke")}},
       grpc::StatusCode::INTERNAL, "locate broke", {kFD, kLD}, {}},
      {"store refuses", two_families(), with(testing::kStoreMetrics, Answer::failure(grpc::StatusCode::RESOURCE_EXHAUSTED, "full")),
       grpc::StatusCode::RESOURCE_EXHAUSTED, "full", {kFD, kLD, kSM}, {}},
      {"no families", empty_families, ok_store, grpc::StatusCode::OK, "", {kFD, kLD, kSM}, {stored_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log{std::string(kTarget)};
    backend_.clear_calls();
    // Answers are queued in listed order before the call; cases with no answers expect no backend
    // call at all.
    for (const auto& [method, answer] : c.answers) backend_.push_answer(method, answer);
    agent::v2::StoreMetricsResponse response;
    auto context = agent_context();
    auto status = stub_->StoreMetrics(context.get(), c.request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(backend_.methods_called(), c.methods);
    EXPECT_EQ(log.lines(), c.log);
    // No families still reaches the store, and the request it sends holds zero families.
    if (std::string(c.name) == "no families") {
      EXPECT_EQ(backend_.calls().back().request_as<store::v1::StoreMetricsRequest>().metric_families_size(), 0);
    }
  }
}

// Storing is allowed for the device's owner account, or for the owner or a member of its owner
// team. Anyone else gets PERMISSION_DENIED with kNotEntitled. With a named user, an agent with no
// device is also refused as not entitled, where StoreMetricsFailures, calling agent_context()
// without an argument, expects NOT_FOUND.
TEST_F(HandlerTest, StoreMetricsOnlyForUsersEntitledToTheDevice) {
  // A device owned by an account, with no team, chassis or facility.
  auto owned_by_account = located_device(false, false, false);
  owned_by_account.mutable_device()->set_owner_account_id("u-owner");
  struct Case {
    const char* name;
    std::string user;
    store::v1::LocateDeviceResponse located;
    std::vector<std::string> devices;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"account owner", "u-owner", owned_by_account, {"d1"}, grpc::StatusCode::OK},
      {"another account", "u-other", owned_by_account, {"d1"}, grpc::StatusCode::PERMISSION_DENIED},
      {"team owner", "u-owner", located_device(), {"d1"}, grpc::StatusCode::OK},
      {"team member", "u-member", located_device(), {"d1"}, grpc::StatusCode::OK},
      {"outside the team", "u-other", located_device(), {"d1"}, grpc::StatusCode::PERMISSION_DENIED},
      {"no such device", "u-owner", located_device(), {}, grpc::StatusCode::PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    backend_.push_answer(testing::kFindDevices, devices_for_agent(c.devices));
    backend_.push_answer(testing::kLocateDevice, Answer::of(c.located));
    // An empty map makes C1, the located chassis in the team cases, the top of its chain.
    serve_chassis(backend_, {});
    agent::v2::StoreMetricsResponse response;
    auto context = agent_context(c.user);
    auto status = stub_->StoreMetrics(context.get(), two_families(), &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    auto methods = backend_.methods_called();
    // StoreMetrics must be called exactly when the request is allowed; a refused one never reaches
    // the store.
    bool stored = std::find(methods.begin(), methods.end(), testing::kStoreMetrics) != methods.end();
    EXPECT_EQ(stored, c.code == grpc::StatusCode::OK);
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), kNotEntitled);
    }
  }
}

}  // namespace
}  // namespace tarvex::agent_server::v2
