// The seed data of a fresh devstore database.
#include "fixture.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tarvex::devstore {
namespace {

using devstore::v1::Fixture;

// Every fixture error is INVALID_ARGUMENT and starts with "fixture: ". The tests match messages by
// that prefix.
grpc::Status invalid(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fixture: " + std::move(message));
}

// Reads the whole file in binary mode, so file bytes come through unchanged. Failing to open the
// file gives INVALID_ARGUMENT naming the path.
StatusOr<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return invalid(fmt::format("cannot read \"{}\"", path));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Checks one kind's ids and remembers them, so later records can be checked against them.
class Ids {
 public:
  // Only the view of `kind` is stored, so the text must outlive the Ids. The callers below pass
  // string literals.
  explicit Ids(std::string_view kind) : kind_(kind) {}

  template <typename Records, typename IdOf>
  grpc::Status collect(const Records& records, IdOf id_of) {
    // Records are counted from 1, so the first record is "#1". The first failure ends the scan,
    // and ids after the failing record are not remembered.
    int number = 0;
    for (const auto& record : records) {
      ++number;
      const std::string& id = id_of(record);
      if (id.empty()) return invalid(fmt::format("{} #{}: no id", kind_, number));
      // `insert` reports false when the id is already present. For example, plans "p" and "p" fail
      // at the second one: `plan #2 (id "p"): duplicate id`.
      if (!ids_.insert(id).second) return invalid(fmt::format("{} #{} (id \"{}\"): duplicate id", kind_, number, id));
    }
    return grpc::Status::OK;
  }

  bool has(const std::string& id) const { return ids_.contains(id); }
  std::string_view kind() const { return kind_; }

 private:
  std::string_view kind_;
  std::set<std::string> ids_;
};

// Names one record in messages and checks its references.
class RecordCheck {
 public:
  // Without an id, the record is named by kind and position only, e.g. "team #1".
  RecordCheck(std::string_view kind, int number, const std::string& id) {
    name_ = id.empty() ? fmt::format("{} #{}", kind, number) : fmt::format("{} #{} (id \"{}\")", kind, number, id);
  }
  explicit RecordCheck(std::string name) : name_(std::move(name)) {}

  // A reference that is set must name a known record; an empty one names nothing.
  void refers(std::string_view field, const std::string& id, const Ids& known) {
    // Only the first failure is kept, and later calls leave its message alone. An empty reference
    // always passes.
    if (status_.ok() && !id.empty() && !known.has(id)) {
      status_ = invalid(fmt::format("{}: {} \"{}\" names no {}", name_, field, id, known.kind()));
    }
  }
  void fail(std::string_view what) {
    // `fail` keeps an earlier failure in the same way, so a record reports only its first problem.
    if (status_.ok()) status_ = invalid(fmt::format("{}: {}", name_, what));
  }
  const grpc::Status& status() const { return status_; }

 private:
  std::string name_;
  grpc::Status status_;
};

// Checks every reference between fixture records, reads the files' bytes and fills in what the
// fixture leaves to the loader (file sizes, the template's file information).
StatusOr<Seed> check_and_complete(Fixture fixture, const std::string& base_dir) {
  // One id set per kind. All of them are filled before any reference is checked, so a record may
  // refer to one listed later in the fixture.
  Ids accounts("account"), plans("plan"), instances("service instance"), facilities("facility"), chassis("chassis"),
      teams("team"), files("file"), devices("device");
  auto by_id = [](const auto& record) -> const std::string& { return record.id(); };
  // The braced list runs every `collect` before the loop starts. Account ids are bare strings, so
  // they use an identity accessor; a file's id sits inside its `info`.
  for (auto status :
       {accounts.collect(fixture.account_ids(), [](const std::string& id) -> const std::string& { return id; }),
        plans.collect(fixture.plans(), by_id), instances.collect(fixture.service_instances(), by_id),
        facilities.collect(fixture.facilities(), by_id), chassis.collect(fixture.chassis(), by_id),
        teams.collect(fixture.teams(), by_id),
        files.collect(fixture.files(), [](const auto& file) -> const std::string& { return file.info().id(); }),
        devices.collect(fixture.devices(), by_id)}) {
    // The first failing kind, in the listed order, is reported.
    if (!status.ok()) return status;
  }

  // Numbering restarts for each kind, so the "#n" in messages counts within that kind.
  int number = 0;
  for (const auto& instance : fixture.service_instances()) {
    RecordCheck check("service instance", ++number, instance.id());
    check.refers("plan_id", instance.plan_id(), plans);
    check.refers("owner_account_id", instance.owner_account_id(), accounts);
    if (!check.status().ok()) return check.status();
  }
  number = 0;
  for (const auto& facility : fixture.facilities()) {
    RecordCheck check("facility", ++number, facility.id());
    check.refers("parent_facility_id", facility.parent_facility_id(), facilities);
    check.refers("owner_team_id", facility.owner_team_id(), teams);
    check.refers("owner_account_id", facility.owner_account_id(), accounts);
    if (!check.status().ok()) return check.status();
  }
  number = 0;
  for (const auto& one : fixture.chassis()) {
    RecordCheck check("chassis", ++number, one.id());
    check.refers("parent_chassis_id", one.parent_chassis_id(), chassis);
    check.refers("facility_id", one.facility_id(), facilities);
    check.refers("owner_team_id", one.owner_team_id(), teams);
    check.refers("owner_account_id", one.owner_account_id(), accounts);
    // A chassis naming itself passes `refers`, because its own id is known. That is why this
    // separate test exists.
    if (one.parent_chassis_id() == one.id()) check.fail("is its own parent");
    if (!check.status().ok()) return check.status();
  }
  number = 0;
  for (const auto& team : fixture.teams()) {
    RecordCheck check("team", ++number, team.id());
    check.refers("owner_account_id", team.owner_account_id(), accounts);
    // Every member is checked, but only the first unknown one is reported. For members "a" and "b"
    // with only account "a", the message names "b".
    for (const auto& member : team.member_account_ids()) check.refers("member_account_ids", member, accounts);
    if (!check.status().ok()) return check.status();
  }
  number = 0;
  for (const auto& device : fixture.devices()) {
    RecordCheck check("device", ++number, device.id());
    check.refers("chassis_id", device.chassis_id(), chassis);
    check.refers("owner_team_id", device.owner_team_id(), teams);
    check.refers("owner_account_id", device.owner_account_id(), accounts);
    check.refers("created_by_account_id", device.created_by_account_id(), accounts);
    if (!check.status().ok()) return check.status();
  }

  Seed seed;
  number = 0;
  // Iterated mutably because each file's size and inline content are rewritten below.
  for (auto& file : *fixture.mutable_files()) {
    RecordCheck check("file", ++number, file.info().id());
    std::string content;
    switch (file.content_case()) {
      case devstore::v1::FixtureFile::kInlineContent:
        content = file.inline_content();
        break;
      case devstore::v1::FixtureFile::kPath: {
        std::filesystem::path path(file.path());
        // Relative paths resolve under `base_dir`: "no/such/file" with base "/nonexistent-base"
        // becomes "/nonexistent-base/no/such/file".
        if (path.is_relative()) path = std::filesystem::path(base_dir) / path;
        auto read = read_file(path.string());
        if (!read.ok()) {
          // The message names the resolved path under this record's name, in place of
          // `read_file`'s own text.
          check.fail(fmt::format("cannot read \"{}\"", path.string()));
          return check.status();
        }
        content = std::move(*read);
        break;
      }
      case devstore::v1::FixtureFile::CONTENT_NOT_SET:
        check.fail("neither inline_content nor path");
        return check.status();
    }
    // A size of 0 means "not given" and is filled in from the content. A nonzero size must equal
    // the byte count; the test's size 3 against 2 bytes is refused.
    if (file.info().size() != 0 && file.info().size() != content.size()) {
      check.fail(fmt::format("size {} but the content has {} bytes", file.info().size(), content.size()));
      return check.status();
    }
    file.mutable_info()->set_size(static_cast<std::uint32_t>(content.size()));
    // The bytes live in their own table; the record keeps only where they came from.
    file.clear_inline_content();
    // Keyed by file id. Ids are unique after `collect`, so no entry is overwritten.
    seed.file_contents.emplace(file.info().id(), std::move(content));
  }

  // Only a missing template is refused. An empty object `{}` passes, as the tests use it.
  if (!fixture.has_config_template()) return invalid("no config_template");
  auto& config = *fixture.mutable_config_template();
  // There is a single template, so it is named without a number.
  RecordCheck check(config.id().empty() ? std::string("config template")
                                        : fmt::format("config template (id \"{}\")", config.id()));
  for (const auto& id : config.file_ids()) check.refers("file_ids", id, files);
  for (const auto& id : config.apt_key_file_ids()) check.refers("apt_key_file_ids", id, files);
  for (const auto& module : config.lua_modules())
    check.refers("lua_modules.script_file_id", module.script_file_id(), files);
  for (const auto& lambda : config.lambdas()) check.refers("lambdas.script_file_id", lambda.script_file_id(), files);
  for (const auto& service : config.systemd_services()) {
    check.refers("systemd_services.service_file_id", service.service_file_id(), files);
  }
  for (const auto& instance : config.service_instances())
    check.refers("service_instances.id", instance.id(), instances);
  if (!check.status().ok()) return check.status();
  // A template given without an id gets "config-template".
  if (config.id().empty()) config.set_id("config-template");
  // Agents learn file names and sizes from the configuration; taking them from the files keeps them true.
  config.clear_file_infos();
  // `file_infos` follows the order of `file_ids`. Each id matches at most one file because file
  // ids are unique, and an id listed twice yields two entries.
  for (const auto& id : config.file_ids()) {
    for (const auto& file : fixture.files()) {
      if (file.info().id() == id) *config.add_file_infos() = file.info();
    }
  }
  // The seed carries the completed fixture, with inline bytes cleared, alongside `file_contents`.
  seed.fixture = std::move(fixture);
  return seed;
}

}  // namespace

// Parse errors, including fields the message does not define, become INVALID_ARGUMENT carrying the
// parser's message.
StatusOr<Seed> parse_fixture(std::string_view json, const std::string& base_dir) {
  Fixture fixture;
  auto parsed = google::protobuf::util::JsonStringToMessage(json, &fixture);
  if (!parsed.ok()) return invalid(std::string(parsed.message()));
  return check_and_complete(std::move(fixture), base_dir);
}

// Relative file paths are taken from the fixture file's own directory. For a bare name such as
// "fixture.json" the parent is empty, so they stay relative to the working directory.
StatusOr<Seed> load_fixture(const std::string& path) {
  auto json = read_file(path);
  if (!json.ok()) return std::move(json).take_status();
  auto seed = parse_fixture(*json, std::filesystem::path(path).parent_path().string());
  if (!seed.ok()) {
    // The fixture path is appended to the message and the status code is kept.
    return grpc::Status(seed.status().error_code(), fmt::format("{} (in \"{}\")", seed.status().error_message(), path));
  }
  return seed;
}

StatusOr<bool> seed_if_empty(StoreDatabase& database, const std::string& fixture_path) {
  auto seeded = database.is_seeded();
  if (!seeded.ok()) return std::move(seeded).take_status();
  // An already seeded database returns false without reading the fixture, so a fixture that has
  // gone bad is not noticed here.
  if (*seeded) return false;
  auto seed = load_fixture(fixture_path);
  if (!seed.ok()) return std::move(seed).take_status();
  if (auto status = database.seed(*seed); !status.ok()) return status;
  return true;
}

}  // namespace tarvex::devstore
