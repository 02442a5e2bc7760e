// Stable identities: a hash of the prefix and the index, never a random draw.
#include "agent_identity.h"

#include <fmt/format.h>

#include <string_view>

namespace tarvex::agent_sim {
namespace {

// FNV-1a, 64 bits: stable across runs and builds, unlike std::hash.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// 0x02 and 0x06 mark locally administered unicast addresses, so no real vendor's are taken.
std::string mac(unsigned first_byte, std::uint64_t prefix_hash, std::uint32_t index) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", first_byte, (prefix_hash >> 8) & 0xff,
                     prefix_hash & 0xff, (index >> 16) & 0xff, (index >> 8) & 0xff, index & 0xff);
}

}  // namespace

AgentIdentity make_identity(const std::string& prefix, std::uint32_t index) {
  AgentIdentity id;
  id.agent_id = fmt::format("{}-{}", prefix, index);
  id.hostname = id.agent_id;
  std::uint64_t prefix_hash = fnv1a(prefix);
  id.macs = {mac(0x02, prefix_hash, index), mac(0x06, prefix_hash, index)};
  id.ipv4 = {fmt::format("10.{}.{}.{}", (index >> 14) & 0xff, (index >> 6) & 0xff, 2 + (index & 0x3f) * 2),
             fmt::format("10.{}.{}.{}", (index >> 14) & 0xff, (index >> 6) & 0xff, 3 + (index & 0x3f) * 2)};
  std::uint64_t h = fnv1a(id.agent_id);
  std::uint64_t g = fnv1a(id.agent_id + "/uuid");
  // A version-4-shaped UUID, derived rather than drawn.
  id.uuid = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", h >> 32, (h >> 16) & 0xffff, h & 0xfff,
                        0x8000 | ((g >> 48) & 0x3fff), g & 0xffffffffffffULL);
  id.serial_number = fmt::format("SIM{:08X}", static_cast<std::uint32_t>(h));
  return id;
}

agent::v2::StartupRequest make_startup_request(const AgentIdentity& identity) {
  agent::v2::StartupRequest request;
  request.set_agent_id(identity.agent_id);
  request.set_agent_version("agent-sim 1.0");
  request.set_hostname(identity.hostname);
  for (const auto& ip : identity.ipv4) request.add_ip_addrs(ip);
  for (const auto& m : identity.macs) request.add_mac_addrs(m);
  request.set_target_arch("x86_64");
  (*request.mutable_mac_addr_by_interface())["eth0"] = identity.macs[0];
  (*request.mutable_mac_addr_by_interface())["eth1"] = identity.macs[1];
  return request;
}

}  // namespace tarvex::agent_sim
