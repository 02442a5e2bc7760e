// Inventory, metrics and tunnel answers of a simulated agent.
#include "tunnel_answers.h"

#include <fmt/format.h>

#include <grpcpp/support/status.h>

#include <cctype>
#include <functional>
#include <string>

namespace tarvex::agent_sim {
namespace {

namespace agent = tarvex::agent::v2;

// Bucket upper bounds, in seconds, of the histogram built in make_metric_families. kShareAtOrBelow
// there holds one share per bound, in the same order.
constexpr double kHistogramBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0};

// The simulated agent's own work: a request it has no real device for.
agent::TunnelAgentToServer unsupported(const char* what) {
  // An error answer with the UNIMPLEMENTED code and a message naming the feature. answer() sets
  // its id and response_to_id afterwards.
  agent::TunnelAgentToServer message;
  message.mutable_error()->set_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  message.mutable_error()->set_message(fmt::format("{} is not supported by the simulated agent", what));
  return message;
}

// Drops the colons and upper-cases the MAC, then puts the port into the PCI function in hex. Port
// 1 with "aa:bb:cc:dd:ee:ff" gives
// "PciRoot(0x0)/Pci(0x1C,0x1)/Pci(0x0,0x0)/MAC(AABBCCDDEEFF,0x1)".
std::string uefi_device_path(int port, const std::string& mac) {
  std::string bare;
  for (char c : mac) {
    if (c != ':') bare += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return fmt::format("PciRoot(0x0)/Pci(0x1C,0x{:x})/Pci(0x0,0x0)/MAC({},0x1)", port, bare);
}

}  // namespace

// Only the host name, serial number and UUID come from the identity; everything else is fixed, so
// every simulated system reports the same model and resources.
agent::RedfishComputerSystem make_computer_system(const AgentIdentity& identity) {
  agent::RedfishComputerSystem system;
  system.set_bios_version("SIM.1.4.2");
  system.set_host_name(identity.hostname);
  system.set_manufacturer("Simulated Systems");
  system.set_model("SIM-1000");
  system.set_part_number("SIM-1000-A1");
  system.set_serial_number(identity.serial_number);
  system.set_sku("SIM-1000-STD");
  system.set_uuid(identity.uuid);
  system.mutable_memory_summary()->set_total_system_memory_gib(64);
  system.mutable_processor_summary()->set_count(2);
  system.mutable_processor_summary()->set_core_count(16);
  system.mutable_processor_summary()->set_logical_processor_count(32);
  auto* reset = system.add_actions();
  reset->set_name("#ComputerSystem.Reset");
  // These are the listed reset values; answer() acknowledges a reset request without acting on any
  // of them.
  for (const char* value : {"On", "ForceOff", "GracefulShutdown", "GracefulRestart", "ForceRestart"}) {
    reset->add_allowable_values(value);
  }
  return system;
}

google::protobuf::RepeatedPtrField<agent::RedfishEthernetInterface> make_ethernet_interfaces(
    const AgentIdentity& identity) {
  google::protobuf::RepeatedPtrField<agent::RedfishEthernetInterface> interfaces;
  // Exactly two ports, indexing macs and ipv4 at 0 and 1, so the identity must carry at least two
  // of each.
  for (int port = 0; port < 2; ++port) {
    auto* nic = interfaces.Add();
    nic->set_ethernet_interface_type(agent::EIT_Physical);
    nic->set_host_name(identity.hostname);
    nic->set_mac_address(identity.macs[port]);
    nic->set_permanent_mac_address(identity.macs[port]);
    nic->set_uefi_device_path(uefi_device_path(port, identity.macs[port]));
    nic->set_link_status("LinkUp");
    nic->set_speed_mbps(10000);
    nic->set_full_duplex(true);
    nic->set_auto_neg(true);
    nic->set_mtu_size(1500);
    auto* ipv4 = nic->add_ipv4_addresses();
    ipv4->set_address(identity.ipv4[port]);
    ipv4->set_address_origin("DHCP");
    ipv4->set_subnet_mask("255.0.0.0");
    ipv4->set_gateway("10.0.0.1");
    nic->mutable_dhcp_v4()->set_dhcp_enabled(true);
  }
  return interfaces;
}

google::protobuf::RepeatedPtrField<agent::MetricFamily> make_metric_families(const AgentIdentity& identity,
                                                                              std::int64_t now_ms,
                                                                              std::mt19937_64& random) {
  google::protobuf::RepeatedPtrField<agent::MetricFamily> families;
  // The integer division drops the milliseconds before the conversion, so the counter and
  // histogram advance once per whole second; two calls within the same second report equal values.
  auto seconds = static_cast<double>(now_ms / 1000);

  auto* temperature = families.Add();
  temperature->set_name("node_hwmon_temp_celsius");
  temperature->set_help("Hardware monitor temperature.");
  temperature->set_field_type(agent::GAUGE);
  for (const char* sensor : {"cpu0", "cpu1"}) {
    auto* metric = temperature->add_metrics();
    metric->set_timestamp_ms(now_ms);
    auto* label = metric->add_labels();
    label->set_name("sensor");
    label->set_value(sensor);
    // Each temperature is drawn afresh between 38 and 72, so the gauges jump from report to
    // report. Each draw advances the caller's generator, which shifts every later random value.
    metric->mutable_gauge()->set_value(std::uniform_real_distribution<double>(38.0, 72.0)(random));
  }

  // A steady few hundred kB/s per agent, different from agent to agent.
  double rate = 100'000.0 + static_cast<double>(std::hash<std::string>{}(identity.agent_id) % 400'000);
  auto* traffic = families.Add();
  traffic->set_name("node_network_receive_bytes_total");
  traffic->set_help("Network device statistic receive_bytes.");
  traffic->set_field_type(agent::COUNTER);
  auto* received = traffic->add_metrics();
  received->set_timestamp_ms(now_ms);
  auto* device = received->add_labels();
  device->set_name("device");
  device->set_value("eth0");
  received->mutable_counter()->set_value(seconds * rate);

  // Two observations a second, spread over the buckets in fixed proportions.
  auto* latency = families.Add();
  latency->set_name("agent_collect_duration_seconds");
  latency->set_help("Time spent collecting metrics.");
  latency->set_field_type(agent::HISTOGRAM);
  auto* histogram = latency->add_metrics();
  histogram->set_timestamp_ms(now_ms);
  auto* h = histogram->mutable_histogram();
  // At now_ms 10500, seconds is 10 and count is 20, so the sum is 0.84 and the cumulative counts
  // are 1, 3, 8, 14, 18, 19, 19 and 20.
  auto count = static_cast<std::uint64_t>(seconds * 2);
  h->set_sample_count(count);
  h->set_sample_sum(static_cast<double>(count) * 0.042);
  // The shares never decrease and end at 1.0, so the last bucket holds every sample. Truncation
  // keeps each bucket's count at or below sample_count.
  constexpr double kShareAtOrBelow[] = {0.05, 0.15, 0.4, 0.7, 0.9, 0.97, 0.99, 1.0};
  for (std::size_t i = 0; i < std::size(kHistogramBounds); ++i) {
    auto* bucket = h->add_bucket();
    bucket->set_upper_bound(kHistogramBounds[i]);
    bucket->set_cumulative_count(static_cast<std::uint64_t>(static_cast<double>(count) * kShareAtOrBelow[i]));
  }
  return families;
}

std::optional<agent::TunnelAgentToServer> answer(const agent::TunnelServerToAgent& request,
                                                 const AgentIdentity& identity, std::uint64_t id,
                                                 std::int64_t now_ms, std::mt19937_64& random) {
  agent::TunnelAgentToServer message;
  // Which field of the request is set picks the answer. Only the cases below produce a reply, and
  // serve_tunnel counts a noop reply as a heartbeat.
  switch (request.message_type_case()) {
    case agent::TunnelServerToAgent::kNoopRequest:
      message.mutable_noop_response();
      break;
    case agent::TunnelServerToAgent::kCollectMetricsRequest: {
      auto* collected = message.mutable_collect_metrics_response();
      collected->set_agent_id(identity.agent_id);
      *collected->mutable_metric_families() = make_metric_families(identity, now_ms, random);
      break;
    }
    case agent::TunnelServerToAgent::kGetRedfishComputerSystemRequest:
      *message.mutable_get_redfish_computer_system_response()->mutable_redfish_computer_system() =
          make_computer_system(identity);
      break;
    case agent::TunnelServerToAgent::kGetRedfishEthernetInterfacesRequest:
      *message.mutable_get_redfish_ethernet_interfaces_response()->mutable_interfaces() =
          make_ethernet_interfaces(identity);
      break;
    case agent::TunnelServerToAgent::kRedfishResetRequest:
      // Nothing to reset: the simulated system is always on.
      message.mutable_redfish_reset_response();
      break;
    case agent::TunnelServerToAgent::kRunLambdaRequest:
      // The assignment replaces the whole message, which is safe here because the id fields are
      // set only after the switch.
      message = unsupported("Running a lambda");
      break;
    case agent::TunnelServerToAgent::kFindI2CBussesRequest:
    case agent::TunnelServerToAgent::kFindI2CComponentsRequest:
      message = unsupported("I2C discovery");
      break;
    case agent::TunnelServerToAgent::kNetworkRequest:
      message = unsupported("Making a network request");
      break;
    default:
      // A configuration-change notice, an answer, an error or an empty envelope asks for nothing.
      return std::nullopt;
  }
  // `id` is the caller's counter value; the caller advances it only when a reply comes back.
  message.set_id(id);
  message.set_response_to_id(request.id());
  return message;
}

}  // namespace tarvex::agent_sim
