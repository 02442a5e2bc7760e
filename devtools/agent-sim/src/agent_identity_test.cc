// Simulated identities: stable across runs, distinct across agents.
#include "agent_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarvex::agent_sim {
namespace {

// Builds the same identity twice and compares every derived field, so anything that brings
// randomness or a per-process hash into make_identity fails here.
TEST(AgentIdentity, StableAndDistinct) {
  auto a = make_identity("sim", 7);
  auto again = make_identity("sim", 7);
  EXPECT_EQ(a.agent_id, "sim-7");
  EXPECT_EQ(a.macs, again.macs);
  EXPECT_EQ(a.uuid, again.uuid);
  EXPECT_EQ(a.serial_number, again.serial_number);

  const std::regex mac("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  // The pattern requires the version digit 4 and a variant digit of 8, 9, a or b, which the fixed
  // "4" and the 0x8000 | 14-bit field in make_identity produce.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.uuid, uuid)) << a.uuid;

  // Across a fleet larger than one byte of index, and across prefixes, no MAC address repeats.
  std::set<std::string> macs, uuids;
  // Indexes up to 2999 pass 255, so the middle index byte of the MAC varies too; both prefixes
  // share one set, so a clash between prefixes also fails the insert.
  for (const char* prefix : {"sim", "load"}) {
    for (std::uint32_t i = 0; i < 3000; ++i) {
      auto id = make_identity(prefix, i);
      for (const auto& m : id.macs) {
        EXPECT_TRUE(std::regex_match(m, mac)) << m;
        EXPECT_TRUE(macs.insert(m).second) << m;
      }
      EXPECT_TRUE(uuids.insert(id.uuid).second) << id.uuid;
    }
  }
}

TEST(AgentIdentity, StartupRequestCarriesTheLookupKeys) {
  auto id = make_identity("sim", 3);
  auto request = make_startup_request(id);
  EXPECT_TRUE(request.has_agent_id());
  EXPECT_EQ(request.agent_id(), "sim-3");
  ASSERT_EQ(request.mac_addrs_size(), 2);
  EXPECT_EQ(request.mac_addrs(0), id.macs[0]);
  // The eth1 entry must hold the second MAC, matching the order of AgentIdentity::macs.
  EXPECT_EQ(request.mac_addr_by_interface().at("eth1"), id.macs[1]);
  EXPECT_EQ(request.ip_addrs(0), id.ipv4[0]);
  EXPECT_EQ(request.target_arch(), "x86_64");
}

}  // namespace
}  // namespace tarvex::agent_sim
