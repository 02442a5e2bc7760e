// The in-process cost of StoreMetrics' conversion and labelling of 100 families x 10 metrics (up
// to the encoded store request), against parsing the same request from its bytes; prints
// labelled/parse as a CPU-time ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/agent/v2/metrics_ops.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/metric_ops.pb.h"
#include "v2/store_metrics.h"

namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;
namespace store_metrics = tarvex::agent_server::v2::store_metrics;

// Exporter-like metrics: each with three labels of its own and a gauge, counter or histogram.
agent::StoreMetricsRequest request_of_100_families() {
  agent::StoreMetricsRequest request;
  request.set_agent_id("c6f1d6a2-4f3e-4b8e-9a51-2f0c7d1e9b34");
  for (int f = 0; f < 100; ++f) {
    auto* family = request.add_metric_families();
    family->set_name("node_metric_family_" + std::to_string(f) + "_total");
    family->set_help(f % 2 ? "Help text of the family, a sentence long." : "");
    family->set_field_type(f % 10 == 9 ? agent::HISTOGRAM : agent::GAUGE);
    for (int m = 0; m < 10; ++m) {
      auto* metric = family->add_metrics();
      metric->set_timestamp_ms(1700000000000 + m);
      for (const char* name : {"instance", "device", "mode"}) {
        auto* label = metric->add_labels();
        label->set_name(name);
        label->set_value(std::string(name) + "-" + std::to_string(m));
      }
      if (family->field_type() == agent::HISTOGRAM) {
        for (double bound : {0.01, 0.1, 1.0, 10.0}) {
          auto* bucket = metric->mutable_histogram()->add_bucket();
          bucket->set_upper_bound(bound);
          bucket->set_cumulative_count(m);
        }
      } else {
        metric->mutable_gauge()->set_value(m * 1.5);
      }
    }
  }
  return request;
}

store::LocateDeviceResponse located_device() {
  store::LocateDeviceResponse located;
  located.mutable_device()->set_id("0b7e5c1a-9d2f-4e8b-a6c3-5f1d2e3a4b5c");
  located.mutable_device()->set_name("rack12-node07");
  located.mutable_device()->set_chassis_id("3f2a1b0c-7d6e-4f5a-8b9c-0d1e2f3a4b5c");
  located.mutable_chassis()->set_id("3f2a1b0c-7d6e-4f5a-8b9c-0d1e2f3a4b5c");
  located.mutable_chassis()->set_name("sled-3");
  located.mutable_facility()->set_id("9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d");
  located.mutable_facility()->set_name("Lab West");
  located.mutable_team()->set_id("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
  located.mutable_team()->set_name("Operations");
  return located;
}

// What the handler does once it knows the labels: the store's request, converted, labelled and
// encoded.
void convert_and_label(benchmark::State& state, const agent::StoreMetricsRequest& request) {
  const auto located = located_device();
  const std::vector<std::string> chain = {"3f2a1b0c-7d6e-4f5a-8b9c-0d1e2f3a4b5c", "7e6d5c4b-3a2f-4e1d-9c8b-7a6f5e4d3c2b"};
  for (auto _ : state) {
    state.PauseTiming();
    agent::StoreMetricsRequest input = request;  // the conversion consumes its input
    state.ResumeTiming();
    auto encoded = store_metrics::encode_labelled_request(std::move(*input.mutable_metric_families()),
                                                          store_metrics::hierarchy_labels(located, chain));
    benchmark::DoNotOptimize(encoded);
    state.PauseTiming();
    {
      // Freeing the input and output is the same in both cases' shape; keep it out of the timing.
      auto dropped_in = std::move(input);
      auto dropped_out = std::move(encoded);
    }
    state.ResumeTiming();
  }
}

void parse(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    agent::StoreMetricsRequest parsed;
    if (!parsed.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
    state.PauseTiming();
    { auto dropped = std::move(parsed); }
    state.ResumeTiming();
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median of each; without, the single run.
      if (run.run_type == Run::RT_Iteration) cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        std::string name = run.benchmark_name();
        name = name.substr(0, name.find("/repeats:"));
        if (name.ends_with("_median")) name.resize(name.size() - std::string_view("_median").size());
        cpu_[name] = run.GetAdjustedCPUTime();
        medians_ = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    auto labelled = cpu_.find("store_metrics/convert_and_label");
    auto parsed = cpu_.find("store_metrics/parse");
    if (labelled == cpu_.end() || parsed == cpu_.end()) return;
    std::printf("\nconvert_and_label/parse (CPU time%s, lower is better; goal <= 1.5): %.3f\n",
                medians_ ? ", medians" : "",
                labelled->second / parsed->second);
  }

 private:
  std::map<std::string, double> cpu_;
  bool medians_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // A single run swings by a third on a busy machine: by default compare medians of several.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=9";
  char aggregates_only[] = "--benchmark_report_aggregates_only=true";
  if (argc == 1) {
    args.push_back(repetitions);
    args.push_back(aggregates_only);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static const agent::StoreMetricsRequest request = request_of_100_families();
  static const std::string bytes = request.SerializeAsString();
  std::printf("request: %d families, %zu bytes\n", request.metric_families_size(), bytes.size());
  benchmark::RegisterBenchmark("store_metrics/convert_and_label", convert_and_label, request);
  benchmark::RegisterBenchmark("store_metrics/parse", parse, bytes);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
