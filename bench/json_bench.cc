// Tunnel JSON against protobuf's own JSON utilities on the two largest messages agents send.
// Prints ours/protobuf CPU-time ratios per case after the usual benchmark table.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json/tunnel_json.h"
#include "tarvex/agent/v2/tunnel.pb.h"

namespace {

namespace agent = tarvex::agent::v2;
namespace json = tarvex::proto::json;

// 1,000 metrics in the shape a node exporter gives: a few families with labels, gauges,
// counters and histograms.
agent::TunnelAgentToServer metrics_envelope() {
  // Both ids are above 2^53, beyond what a double holds exactly, so the writers must print them as
  // exact 64-bit integers.
  agent::TunnelAgentToServer envelope;
  envelope.set_id(0x5a3c000000001234);
  envelope.set_response_to_id(0x7e11000000000042);
  auto* response = envelope.mutable_collect_metrics_response();
  response->set_agent_id("c6f1d6a2-4f3e-4b8e-9a51-2f0c7d1e9b34");
  // The counts add up to 320+160+240+160+120 = 1000 metrics.
  const struct {
    const char* name;
    agent::MetricType type;
    int count;
  } families[] = {
      {"node_cpu_seconds_total", agent::COUNTER, 320},
      {"node_network_receive_bytes_total", agent::COUNTER, 160},
      {"node_hwmon_temp_celsius", agent::GAUGE, 240},
      {"node_filesystem_avail_bytes", agent::GAUGE, 160},
      {"http_request_duration_seconds", agent::HISTOGRAM, 120},
  };
  // Eleven finite bounds plus the +Inf bucket added below give 12 buckets per histogram.
  const double bounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  int serial = 0;
  for (const auto& f : families) {
    auto* family = response->add_metric_families();
    family->set_name(f.name);
    family->set_help(std::string("Help text for ") + f.name + ".");
    family->set_field_type(f.type);
    // `serial` runs across all families, so each of the 1000 metrics gets its own timestamp.
    for (int i = 0; i < f.count; ++i, ++serial) {
      auto* metric = family->add_metrics();
      metric->set_timestamp_ms(1718000000000 + serial);
      auto* label = metric->add_labels();
      label->set_name("instance");
      // i % 8 repeats eight instance names, as a scrape over several nodes would.
      label->set_value("node-" + std::to_string(i % 8) + ".rack4.example.net:9100");
      label = metric->add_labels();
      label->set_name(f.type == agent::HISTOGRAM ? "handler" : "device");
      label->set_value("dev" + std::to_string(i));
      switch (f.type) {
        case agent::COUNTER:
          metric->mutable_counter()->set_value(123456.789 * (i + 1));
          break;
        case agent::GAUGE:
          metric->mutable_gauge()->set_value(42.5 + i * 0.37);
          break;
        default: {
          auto* h = metric->mutable_histogram();
          h->set_sample_count(1000 + i);
          h->set_sample_sum(17.25 * (i + 1));
          // Each bucket adds 50+i to the running count. For i=0 the counts are 50, 100, …, 550,
          // and the +Inf bucket holds 557.
          uint64_t cumulative = 0;
          for (double bound : bounds) {
            cumulative += 50 + i;
            auto* b = h->add_bucket();
            b->set_upper_bound(bound);
            b->set_cumulative_count(cumulative);
          }
          auto* inf = h->add_bucket();
          // JSON has no number literal for infinity, so this value exercises whatever special form
          // each writer uses for it.
          inf->set_upper_bound(std::numeric_limits<double>::infinity());
          inf->set_cumulative_count(cumulative + 7);
        }
      }
    }
  }
  return envelope;
}

// 64 interfaces with every field filled.
agent::TunnelAgentToServer interfaces_envelope() {
  agent::TunnelAgentToServer envelope;
  envelope.set_id(0x5a3c000000001235);
  envelope.set_response_to_id(0x7e11000000000043);
  auto* response = envelope.mutable_get_redfish_ethernet_interfaces_response();
  // i % 4 == 0 makes 16 of the 64 interfaces virtual and 48 physical.
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(i);
    auto* e = response->add_interfaces();
    e->set_auto_neg(true);
    auto* v4 = e->mutable_dhcp_v4();
    v4->set_dhcp_enabled(true);
    v4->set_fallback_address("AutoConfig");
    v4->set_use_dns_servers(true);
    v4->set_use_domain_name(false);
    v4->set_use_gateway(true);
    v4->set_use_ntp_servers(false);
    v4->set_use_static_routes(true);
    auto* v6 = e->mutable_dhcp_v6();
    v6->set_operating_mode("Stateful");
    v6->set_use_dns_servers(true);
    v6->set_use_domain_name(true);
    v6->set_use_ntp_servers(false);
    v6->set_use_rapid_commit(false);
    e->set_ethernet_interface_type(i % 4 == 0 ? agent::EIT_Virtual : agent::EIT_Physical);
    e->set_fqdn("bmc" + n + ".rack4.example.net");
    e->set_full_duplex(true);
    e->set_host_name("bmc" + n);
    for (int k = 0; k < 2; ++k) {
      auto* a = e->add_ipv4_addresses();
      a->set_address("10.4." + n + "." + std::to_string(10 + k));
      a->set_address_origin("DHCP");
      a->set_gateway("10.4." + n + ".1");
      a->set_subnet_mask("255.255.255.0");
    }
    auto* s = e->add_ipv4_static_addresses();
    s->set_address("192.168." + n + ".2");
    s->set_address_origin("Static");
    s->set_gateway("192.168." + n + ".1");
    s->set_subnet_mask("255.255.255.0");
    for (int k = 0; k < 2; ++k) {
      auto* a = e->add_ipv6_addresses();
      a->set_address("fe80::" + n + ":" + std::to_string(k) + ":5054:ff:fe12:3456");
      a->set_address_origin(k == 0 ? "LinkLocal" : "SLAAC");
      a->set_address_state("Preferred");
      a->set_prefix_length(64);
    }
    auto* p = e->add_ipv6_address_policy_table();
    p->set_label("default");
    p->set_precedence(40);
    p->set_prefix("::/0");
    e->set_ipv6_default_gateway("fe80::1");
    auto* st = e->add_ipv6_static_addresses();
    st->set_address("2001:db8::" + n);
    st->set_prefix_length(64);
    auto* gw = e->add_ipv6_static_default_gateways();
    gw->set_address("2001:db8::1");
    gw->set_prefix_length(64);
    e->set_link_status("LinkUp");
    e->set_mac_address("52:54:00:12:34:" + std::to_string(10 + i));
    e->set_max_ipv6_static_addresses(16);
    e->set_mtu_size(1500);
    e->add_name_servers("10.4.0.53");
    e->add_name_servers("10.4.1.53");
    e->set_permanent_mac_address("52:54:00:12:34:" + std::to_string(10 + i));
    e->set_speed_mbps(25000);
    auto* slaac = e->mutable_stateless_address_auto_config();
    slaac->set_ipv4_auto_config_enabled(false);
    slaac->set_ipv6_auto_config_enabled(true);
    e->add_static_name_servers("192.168.0.53");
    e->set_team_mode("None");
    e->set_uefi_device_path("PciRoot(0x0)/Pci(0x1C,0x" + n + ")/Pci(0x0,0x0)/MAC(525400123456,0x1)");
    auto* vlan = e->mutable_vlan();
    vlan->set_tagged(i % 2 == 0);
    vlan->set_vlan_enable(true);
    vlan->set_vlan_id(100 + i);
    vlan->set_vlan_priority(3);
  }
  return envelope;
}

// Without always_print_primitive_fields, protobuf would leave out singular fields that hold
// defaults such as false or 0, giving shorter text and an uneven comparison.
google::protobuf::util::JsonPrintOptions protobuf_print_options() {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;  // as our mapping writes singular fields
  return options;
}

// The error string lives outside the loop. DoNotOptimize on the result stops the compiler from
// discarding the write.
void write_ours(benchmark::State& state, const agent::TunnelAgentToServer& m) {
  std::string error;
  for (auto _ : state) {
    std::optional<std::string> text = json::write(m, &error);
    benchmark::DoNotOptimize(text);
  }
}

void write_protobuf(benchmark::State& state, const agent::TunnelAgentToServer& m) {
  const auto options = protobuf_print_options();
  for (auto _ : state) {
    std::string text;
    // Aborting on failure keeps a failed conversion from being timed as a fast one.
    if (!google::protobuf::util::MessageToJsonString(m, &text, options).ok()) std::abort();
    benchmark::DoNotOptimize(text);
  }
}

// Both readers get the same text: ours, which protobuf's reader accepts too.
void read_ours(benchmark::State& state, const std::string& text) {
  std::string error;
  for (auto _ : state) {
    // A fresh message on each iteration, so every parse starts from empty for both readers alike.
    agent::TunnelAgentToServer m;
    if (!json::read(text, &m, &error)) std::abort();
    benchmark::DoNotOptimize(m);
  }
}

void read_protobuf(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    agent::TunnelAgentToServer m;
    if (!google::protobuf::util::JsonStringToMessage(text, &m).ok()) std::abort();
    benchmark::DoNotOptimize(m);
  }
}

// Keeps the CPU time of every run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records only per-iteration runs that had no error, leaving out aggregates, under the full
  // name, for example "encode/metrics/ours". The console output is left unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A case missing either side, for example because --benchmark_filter skipped it, is left out. A
  // ratio below 1.0 means our codec used less CPU.
  void print_ratios(const std::vector<std::string>& cases) const {
    std::printf("\nours/protobuf (CPU time, lower is better; goal <= 1.0)\n");
    for (const std::string& c : cases) {
      const auto ours = cpu_.find(c + "/ours");
      const auto theirs = cpu_.find(c + "/protobuf");
      if (ours == cpu_.end() || theirs == cpu_.end()) continue;
      std::printf("  %-20s %.3f\n", c.c_str(), ours->second / theirs->second);
    }
  }

 private:
  // Full benchmark name mapped to adjusted CPU time per iteration.
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Flags the benchmark library does not recognise end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static const agent::TunnelAgentToServer metrics = metrics_envelope();
  static const agent::TunnelAgentToServer interfaces = interfaces_envelope();
  std::string error;
  // .value() throws std::bad_optional_access if the write fails, which ends the program before
  // anything is measured.
  static const std::string metrics_text = json::write(metrics, &error).value();
  static const std::string interfaces_text = json::write(interfaces, &error).value();
  // A benchmark of a codec that loses data would measure nothing useful.
  for (const auto* pair : {&metrics, &interfaces}) {
    agent::TunnelAgentToServer back;
    if (!json::read(json::write(*pair, &error).value(), &back, &error) ||
        !google::protobuf::util::MessageDifferencer::Equals(back, *pair)) {
      std::fprintf(stderr, "round trip failed: %s\n", error.c_str());
      return 1;
    }
  }
  // Text sizes give a per-byte sense of the timings that follow.
  std::printf("metrics text: %zu bytes, interfaces text: %zu bytes\n", metrics_text.size(),
              interfaces_text.size());

  // Names end in /ours or /protobuf so that print_ratios can pair them by their common prefix.
  benchmark::RegisterBenchmark("encode/metrics/ours", write_ours, metrics);
  benchmark::RegisterBenchmark("encode/metrics/protobuf", write_protobuf, metrics);
  benchmark::RegisterBenchmark("encode/interfaces/ours", write_ours, interfaces);
  benchmark::RegisterBenchmark("encode/interfaces/protobuf", write_protobuf, interfaces);
  benchmark::RegisterBenchmark("decode/metrics/ours", read_ours, metrics_text);
  benchmark::RegisterBenchmark("decode/metrics/protobuf", read_protobuf, metrics_text);
  benchmark::RegisterBenchmark("decode/interfaces/ours", read_ours, interfaces_text);
  benchmark::RegisterBenchmark("decode/interfaces/protobuf", read_protobuf, interfaces_text);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These prefixes must match the registered names minus their /ours and /protobuf suffixes; a
  // mismatch is silently skipped.
  reporter.print_ratios({"encode/metrics", "encode/interfaces", "decode/metrics",
                         "decode/interfaces"});
  benchmark::Shutdown();
  return 0;
}
