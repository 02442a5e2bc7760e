// Fixture checking: each kind of bad input is refused with a message naming the record.
#include "fixture.h"

#include <gtest/gtest.h>

namespace tarvex::devstore {
namespace {

// One refused input: `name` labels test failures, and `message` is the expected start of the error
// text.
struct BadFixture {
  std::string name;
  std::string json;
  std::string message;
};

TEST(Fixture, BadInputIsRefusedNamingTheRecord) {
  // For the two parser cases, only "fixture: " is expected, because the parser's own wording is
  // not pinned.
  const std::vector<BadFixture> cases = {
      {"device in a chassis that is not there",
       R"({"chassis": [{"id": "c1"}],
           "devices": [{"id": "d1", "chassisId": "c1"}, {"id": "x", "chassisId": "nope"}],
           "configTemplate": {}})",
       R"(fixture: device #2 (id "x"): chassis_id "nope" names no chassis)"},
      {"chassis parent missing", R"({"chassis": [{"id": "c1", "parentChassisId": "c0"}], "configTemplate": {}})",
       R"(fixture: chassis #1 (id "c1"): parent_chassis_id "c0" names no chassis)"},
      {"chassis in a facility that is not there",
       R"({"chassis": [{"id": "c1", "facilityId": "f9"}], "configTemplate": {}})",
       R"(fixture: chassis #1 (id "c1"): facility_id "f9" names no facility)"},
      {"duplicate id", R"({"plans": [{"id": "p"}, {"id": "p"}], "configTemplate": {}})",
       R"(fixture: plan #2 (id "p"): duplicate id)"},
      {"record without id", R"({"teams": [{"name": "t"}], "configTemplate": {}})", "fixture: team #1: no id"},
      {"team member not an account",
       R"({"accountIds": ["a"], "teams": [{"id": "t", "ownerAccountId": "a", "memberAccountIds": ["a", "b"]}],
           "configTemplate": {}})",
       R"(fixture: team #1 (id "t"): member_account_ids "b" names no account)"},
      {"device owned by a team that is not there",
       R"({"devices": [{"id": "d", "ownerTeamId": "t"}], "configTemplate": {}})",
       R"(fixture: device #1 (id "d"): owner_team_id "t" names no team)"},
      {"service instance on a plan that is not there",
       R"({"serviceInstances": [{"id": "s", "planId": "p"}], "configTemplate": {}})",
       R"(fixture: service instance #1 (id "s"): plan_id "p" names no plan)"},
      {"template naming a file that is not there", R"({"configTemplate": {"id": "cfg", "fileIds": ["f"]}})",
       R"(fixture: config template (id "cfg"): file_ids "f" names no file)"},
      {"template Lua module from a file that is not there",
       R"({"configTemplate": {"luaModules": [{"module": "m", "scriptFileId": "f"}]}})",
       R"(fixture: config template: lua_modules.script_file_id "f" names no file)"},
      {"no template", R"({})", "fixture: no config_template"},
      {"file without content", R"({"files": [{"info": {"id": "f"}}], "configTemplate": {}})",
       R"(fixture: file #1 (id "f"): neither inline_content nor path)"},
      {"file that cannot be read",
       R"({"files": [{"info": {"id": "f"}, "path": "no/such/file"}], "configTemplate": {}})",
       R"(fixture: file #1 (id "f"): cannot read "/nonexistent-base/no/such/file")"},
      {"file size that disagrees with its bytes",
       R"({"files": [{"info": {"id": "f", "size": 3}, "inlineContent": "YWI="}], "configTemplate": {}})",
       R"(fixture: file #1 (id "f"): size 3 but the content has 2 bytes)"},
      {"unknown field", R"({"device": []})", "fixture: "},
      {"not JSON", R"({"devices": [)", "fixture: "},
  };
  // Every case uses a base directory that does not exist, so the unreadable-path message is
  // predictable.
  for (const auto& c : cases) {
    auto seed = parse_fixture(c.json, "/nonexistent-base");
    // ASSERT inside the loop ends the whole test at the first case that unexpectedly loads.
    ASSERT_FALSE(seed.ok()) << c.name;
    EXPECT_EQ(seed.status().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_TRUE(seed.status().error_message().starts_with(c.message))
        << c.name << ": " << seed.status().error_message();
  }
}

// Loads the fixture shipped with the build and checks what loading fills in: each file's size
// taken from its bytes, and one template file info per file id.
TEST(Fixture, ShippedFixtureLoadsWithSizesAndTemplateFileInfos) {
  auto seed = load_fixture(TARVEX_DEVSTORE_FIXTURE);
  ASSERT_TRUE(seed.ok()) << seed.status().error_message();
  const auto& fixture = seed->fixture;
  // The shipped fixture is expected to hold exactly two files.
  ASSERT_EQ(fixture.files_size(), 2);
  for (const auto& file : fixture.files()) {
    EXPECT_EQ(file.info().size(), seed->file_contents.at(file.info().id()).size()) << file.info().id();
  }
  // The counts agree when every `file_ids` entry names exactly one file, which the reference check
  // and unique ids ensure.
  EXPECT_EQ(fixture.config_template().file_infos_size(), fixture.config_template().file_ids_size());
}

}  // namespace
}  // namespace tarvex::devstore
