// The devstore's records on SQLite.
#include "store_database.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <set>

#include "record_filters.h"
#include "sqlite_statement.h"

namespace tarvex::devstore {
namespace {

using store::v1::Device;

// Runs on every open, and IF NOT EXISTS makes a rerun on an existing file change nothing. The seq
// columns give the creation order that listings sort by. device_macs holds one row for each
// distinct normalized MAC of a device, so MAC filters can use an index. records holds every Kind
// under its kind_name text, unique per kind and id.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  agent_id TEXT,
  owner_account_id TEXT,
  record BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS devices_agent_id ON devices(agent_id);
CREATE INDEX IF NOT EXISTS devices_owner_account_id ON devices(owner_account_id);
CREATE TABLE IF NOT EXISTS device_macs(device_id TEXT NOT NULL, mac TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS device_macs_mac ON device_macs(mac);
CREATE INDEX IF NOT EXISTS device_macs_device_id ON device_macs(device_id);
CREATE TABLE IF NOT EXISTS records(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  record BLOB NOT NULL,
  UNIQUE(kind, id));
CREATE TABLE IF NOT EXISTS file_contents(id TEXT PRIMARY KEY, content BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS metric_families(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at INTEGER NOT NULL,
  family BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS active_devices(
  device_id TEXT PRIMARY KEY,
  connection_id TEXT,
  expires_at INTEGER NOT NULL);
)sql";

// Names both kind and id: kind "device" with id "dev-1" gives the message device "dev-1" not
// found.
grpc::Status not_found(std::string_view kind, std::string_view id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("{} \"{}\" not found", kind, id));
}

// Used when stored bytes fail to parse; the message names the kind but not the id.
grpc::Status undecodable(std::string_view kind) {
  return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("stored {} does not decode", kind));
}

// An unset agent id gives nullopt rather than the empty string that agent_id() would return, so a
// set-but-empty id and a missing one reach the indexed column differently.
std::optional<std::string> agent_id_column(const Device& device) {
  if (!device.has_agent_id()) return std::nullopt;
  return device.agent_id();
}

// Only the account branch of the owner oneof fills the column; a team-owned device or one with no
// owner gets nullopt.
std::optional<std::string> owner_account_column(const Device& device) {
  if (device.owner_case() != Device::kOwnerAccountId) return std::nullopt;
  return device.owner_account_id();
}

// The plain list and the per-interface map feed one set of normalized strings. A MAC listed in
// both, or written in two spellings that normalize alike, gets a single device_macs row.
std::set<std::string> macs_of(const Device& device) {
  std::set<std::string> macs;
  for (const auto& mac : device.mac_addrs()) macs.insert(normalized_mac(mac));
  for (const auto& [interface, mac] : device.mac_addr_by_interface()) macs.insert(normalized_mac(mac));
  return macs;
}

// Comma-separated markers for an IN list: 3 gives "?,?,?", 1 gives "?", and 0 gives an empty
// string.
std::string placeholders(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "?" : ",?";
  return list;
}

}  // namespace

// These strings are what the records.kind column stores and what NOT_FOUND messages name. Renaming
// one leaves rows written under the old name out of reach of get and list.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Chassis:
      return "chassis";
    case Kind::Facility:
      return "facility";
    case Kind::Team:
      return "team";
    case Kind::Plan:
      return "plan";
    case Kind::ServiceInstance:
      return "service instance";
    case Kind::FileInfo:
      return "file";
    case Kind::DeviceConfig:
      return "device configuration";
    case Kind::ConfigTemplate:
      return "configuration template";
    case Kind::RedfishComputerSystem:
      return "Redfish computer system";
    case Kind::RedfishEthernetInterfaces:
      return "Redfish ethernet interfaces";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "record";
}

// Opens the file, sets a busy timeout, switches to WAL and creates the schema, in that order. Any
// failure comes back as a status that carries the path.
StatusOr<std::unique_ptr<StoreDatabase>> StoreDatabase::open(const std::string& path) {
  sqlite3* db = nullptr;
  // Our own mutex guards the connection, so SQLite's is not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // On failure SQLite may still hand back a handle that holds the error text, which is read before
  // closing. A null handle means allocation failed.
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message =
        fmt::format("cannot open database \"{}\": {}", path, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // sqlite3_close accepts a null handle, so both failure shapes are released here.
    sqlite3_close(db);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, message);
  }
  std::unique_ptr<StoreDatabase> database(new StoreDatabase(db));
  // A statement that meets another connection's lock waits up to 5000 ms before reporting
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // WAL lets a second process (sqlite3 on the command line) read while we write.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    // Keeps sqlite_exec's error code and prefixes the path to its message.
    if (auto status = sqlite_exec(db, sql); !status.ok()) {
      return grpc::Status(status.error_code(), fmt::format("database \"{}\": {}", path, status.error_message()));
    }
  }
  return database;
}

// The generator is seeded from std::random_device, so fresh ids differ between runs.
StoreDatabase::StoreDatabase(sqlite3* db) : db_(db), random_(std::random_device{}()) {}

StoreDatabase::~StoreDatabase() { sqlite3_close(db_); }

// 64 random bits become 16 zero-padded hex digits: a draw of 0x1a2b with prefix "dev" gives
// "dev-0000000000001a2b". A repeated device id makes the plain INSERT fail on the UNIQUE id column
// rather than overwrite.
std::string StoreDatabase::fresh_id(std::string_view prefix) { return fmt::format("{}-{:016x}", prefix, random_()); }

grpc::Status StoreDatabase::in_transaction_locked(const std::function<grpc::Status()>& work) {
  // IMMEDIATE takes the write lock up front, so two processes cannot both read and then fail to write.
  if (auto begun = sqlite_exec(db_, "BEGIN IMMEDIATE"); !begun.ok()) return begun;
  // work runs with mu_ held and the transaction open, so it may call only the _locked helpers. The
  // public methods lock mu_ again, and a std::mutex cannot be locked twice by one thread.
  grpc::Status status = work();
  // COMMIT is tried only after work succeeded; a failed COMMIT falls through to the ROLLBACK
  // below.
  if (status.ok()) status = sqlite_exec(db_, "COMMIT");
  // ROLLBACK's own result is dropped, so the caller sees the first failure.
  if (!status.ok()) sqlite_exec(db_, "ROLLBACK");
  return status;
}

// True once the 'seeded' meta row exists, false on a fresh database; step() already reports
// exactly that.
StatusOr<bool> StoreDatabase::is_seeded() {
  std::lock_guard lock(mu_);
  SqliteStatement select(db_, "SELECT 1 FROM meta WHERE key = 'seeded'");
  return select.step();
}

// Everything happens in one transaction, so a failure on any record leaves neither records nor the
// seeded mark.
grpc::Status StoreDatabase::seed(const Seed& seed) {
  std::lock_guard lock(mu_);
  const auto& fixture = seed.fixture;
  return in_transaction_locked([&]() -> grpc::Status {
    // Generic lambda, so one body serves each fixture's repeated field; each record is stored
    // under its own id.
    auto put_all = [&](Kind kind, const auto& records) {
      for (const auto& record : records) {
        if (auto status = put_locked(kind, record.id(), record); !status.ok()) return status;
      }
      return grpc::Status::OK;
    };
    // Elements of a braced list are evaluated left to right, so all five kinds are written before
    // any status is looked at. The loop then returns the first failure, and the transaction rolls
    // everything back.
    for (auto status :
         {put_all(Kind::Plan, fixture.plans()), put_all(Kind::ServiceInstance, fixture.service_instances()),
          put_all(Kind::Facility, fixture.facilities()), put_all(Kind::Chassis, fixture.chassis()),
          put_all(Kind::Team, fixture.teams())}) {
      if (!status.ok()) return status;
    }
    for (const auto& file : fixture.files()) {
      if (auto status = put_locked(Kind::FileInfo, file.info().id(), file.info()); !status.ok()) return status;
      // A file with no bytes in file_contents is stored with empty content rather than skipped.
      // file_content then answers "" instead of NOT_FOUND.
      auto content = seed.file_contents.find(file.info().id());
      // INSERT OR REPLACE means a file id repeated in the fixture keeps the last content.
      SqliteStatement insert(db_, "INSERT OR REPLACE INTO file_contents(id, content) VALUES(?, ?)");
      insert.bind_text(file.info().id()).bind_blob(content != seed.file_contents.end() ? content->second : "");
      if (auto status = insert.run(); !status.ok()) return status;
    }
    for (const auto& device : fixture.devices()) {
      // true selects the INSERT path, so a fixture device whose id is already stored fails the
      // seed instead of overwriting.
      if (auto status = write_device_locked(device, true); !status.ok()) return status;
    }
    if (auto status = put_locked(Kind::ConfigTemplate, fixture.config_template().id(), fixture.config_template());
        !status.ok()) {
      return status;
    }
    // Written last, inside the same transaction, so is_seeded turns true only when every record
    // above commits.
    return sqlite_exec(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('seeded', '1')");
  });
}

// The caller holds mu_. Returning raw bytes lets find_device decode them after the lock is
// released.
StatusOr<std::string> StoreDatabase::device_blob_locked(const std::string& id) {
  SqliteStatement select(db_, "SELECT record FROM devices WHERE id = ?");
  select.bind_text(id);
  auto row = select.step();
  if (!row.ok()) return std::move(row).take_status();
  if (!*row) return not_found("device", id);
  return select.column_blob(0);
}

StatusOr<Device> StoreDatabase::find_device(const std::string& id) {
  StatusOr<std::string> blob;
  {
    std::lock_guard lock(mu_);
    // The lock covers only the SELECT; parsing happens after the scope closes.
    blob = device_blob_locked(id);
  }
  if (!blob.ok()) return std::move(blob).take_status();
  Device device;
  if (!device.ParseFromString(*blob)) return undecodable("device");
  return device;
}

StatusOr<std::vector<Device>> StoreDatabase::find_devices(const store::v1::DeviceFilter& filter) {
  // The indexed columns narrow the rows; device_matches() then applies the whole filter, so the SQL
  // only has to select a superset.
  std::string sql = "SELECT record FROM devices";
  std::vector<std::string> parameters;
  // Only the first criterion present, in the order id, ids, agent_id, MACs, owner account, shapes
  // the SQL. With none of them, every device is read and device_matches does all the filtering.
  if (filter.has_id()) {
    sql += " WHERE id = ?";
    parameters.push_back(filter.id());
  } else if (!filter.ids().empty()) {
    sql += " WHERE id IN (" + placeholders(static_cast<std::size_t>(filter.ids_size())) + ")";
    parameters.assign(filter.ids().begin(), filter.ids().end());
  } else if (filter.has_agent_id()) {
    sql += " WHERE agent_id = ?";
    parameters.push_back(filter.agent_id());
  } else if (!filter.mac_addrs().empty() || filter.has_mac_addr()) {
    // MACs are normalized the same way as when the device_macs rows were written, so different
    // spellings meet the stored values. Two listed MACs plus mac_addr make three parameters and
    // "?,?,?".
    for (const auto& mac : filter.mac_addrs()) parameters.push_back(normalized_mac(mac));
    if (filter.has_mac_addr()) parameters.push_back(normalized_mac(filter.mac_addr()));
    // The subquery can name a device once per matching MAC, but IN against devices.id still
    // returns each device row only once.
    sql += " WHERE id IN (SELECT device_id FROM device_macs WHERE mac IN (" + placeholders(parameters.size()) + "))";
  } else if (filter.has_owner_account_id()) {
    sql += " WHERE owner_account_id = ?";
    parameters.push_back(filter.owner_account_id());
  }
  // seq follows insertion, which gives the creation order the header promises.
  sql += " ORDER BY seq";

  std::vector<std::string> blobs;
  {
    std::lock_guard lock(mu_);
    SqliteStatement select(db_, sql);
    // Parameters are bound in the order they were pushed, which matches the left-to-right markers;
    // all are bound as text.
    for (const auto& parameter : parameters) select.bind_text(parameter);
    while (true) {
      auto row = select.step();
      if (!row.ok()) return std::move(row).take_status();
      if (!*row) break;
      blobs.push_back(select.column_blob(0));
    }
  }
  std::vector<Device> devices;
  for (const auto& blob : blobs) {
    Device device;
    // A single undecodable row fails the whole call rather than being skipped.
    if (!device.ParseFromString(blob)) return undecodable("device");
    // Criteria that the SQL ignored, such as an owner given together with an id, are applied here.
    if (device_matches(filter, device)) devices.push_back(std::move(device));
  }
  return devices;
}

// Both statements list id last so that one bind chain fits both. In either case device_macs is
// then filled from macs_of().
grpc::Status StoreDatabase::write_device_locked(const Device& device, bool insert) {
  std::string record = device.SerializeAsString();
  if (insert) {
    SqliteStatement statement(db_, "INSERT INTO devices(agent_id, owner_account_id, record, id) VALUES(?, ?, ?, ?)");
    statement.bind_optional_text(agent_id_column(device))
        .bind_optional_text(owner_account_column(device))
        .bind_blob(record)
        .bind_text(device.id());
    if (auto status = statement.run(); !status.ok()) return status;
  } else {
    SqliteStatement statement(db_, "UPDATE devices SET agent_id = ?, owner_account_id = ?, record = ? WHERE id = ?");
    statement.bind_optional_text(agent_id_column(device))
        .bind_optional_text(owner_account_column(device))
        .bind_blob(record)
        .bind_text(device.id());
    if (auto status = statement.run(); !status.ok()) return status;
    // sqlite3_changes counts the rows this UPDATE touched. Zero means no device has the id,
    // reported as NOT_FOUND, and the enclosing transaction rolls back.
    if (sqlite3_changes(db_) == 0) return not_found("device", device.id());
    // The old MAC rows are removed before the new ones are added, so a MAC dropped from the record
    // stops matching filters.
    SqliteStatement clear(db_, "DELETE FROM device_macs WHERE device_id = ?");
    clear.bind_text(device.id());
    if (auto status = clear.run(); !status.ok()) return status;
  }
  // A failed insert returns at once, and the caller's transaction undoes the device write as well.
  for (const auto& mac : macs_of(device)) {
    SqliteStatement add(db_, "INSERT INTO device_macs(device_id, mac) VALUES(?, ?)");
    add.bind_text(device.id()).bind_text(mac);
    if (auto status = add.run(); !status.ok()) return status;
  }
  return grpc::Status::OK;
}

StatusOr<Device> StoreDatabase::create_device(Device device) {
  // Stamped before the lock is taken; a created_at supplied by the caller is kept.
  if (!device.has_created_at()) *device.mutable_created_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  std::lock_guard lock(mu_);
  // Any id in the request is overwritten, so callers cannot choose device ids.
  device.set_id(fresh_id("dev"));
  // The device row and its MAC rows commit together or not at all.
  auto status = in_transaction_locked([&] { return write_device_locked(device, true); });
  if (!status.ok()) return status;
  return device;
}

StatusOr<Device> StoreDatabase::update_device(Device device) {
  std::lock_guard lock(mu_);
  // Replaces the whole record and its MAC rows; an unknown id comes back NOT_FOUND.
  auto status = in_transaction_locked([&] { return write_device_locked(device, false); });
  if (!status.ok()) return status;
  return device;
}

StatusOr<std::string> StoreDatabase::attach_new_config(const std::string& device_id, const ConfigBuilder& build) {
  std::lock_guard lock(mu_);
  // The id is drawn before build runs, so the builder can put it into the configuration.
  std::string config_id = fresh_id("cfg");
  auto status = in_transaction_locked([&]() -> grpc::Status {
    // The device is read and rewritten under one transaction and mu_, so no update_device can land
    // in between and be overwritten.
    auto blob = device_blob_locked(device_id);
    if (!blob.ok()) return std::move(blob).take_status();
    Device device;
    if (!device.ParseFromString(*blob)) return undecodable("device");
    // build runs while mu_ and the write lock are held, so it must not call back into this
    // database.
    store::v1::DeviceConfig config = build(device, config_id);
    // The config is stored under config_id, whatever id the builder wrote into the message.
    if (auto put = put_locked(Kind::DeviceConfig, config_id, config); !put.ok()) return put;
    device.set_config_id(config_id);
    // The update path rewrites the device's MAC rows from the decoded record as well.
    return write_device_locked(device, false);
  });
  // On failure the drawn id is dropped; nothing refers to it because the transaction rolled back.
  if (!status.ok()) return status;
  return config_id;
}

grpc::Status StoreDatabase::put_locked(Kind kind, const std::string& id, const google::protobuf::Message& record) {
  // On conflict the existing row and its seq are kept and only the bytes change, so list() order
  // stays that of first storage.
  SqliteStatement upsert(db_,
                         "INSERT INTO records(kind, id, record) VALUES(?, ?, ?) "
                         "ON CONFLICT(kind, id) DO UPDATE SET record = excluded.record");
  upsert.bind_text(kind_name(kind)).bind_text(id).bind_blob(record.SerializeAsString());
  return upsert.run();
}

grpc::Status StoreDatabase::get_locked(Kind kind, const std::string& id, google::protobuf::Message* record) {
  SqliteStatement select(db_, "SELECT record FROM records WHERE kind = ? AND id = ?");
  select.bind_text(kind_name(kind)).bind_text(id);
  auto row = select.step();
  if (!row.ok()) return std::move(row).take_status();
  if (!*row) return not_found(kind_name(kind), id);
  // Parses straight into the caller's message; the decode error names the kind.
  if (!record->ParseFromString(select.column_blob(0))) return undecodable(kind_name(kind));
  return grpc::Status::OK;
}

grpc::Status StoreDatabase::put(Kind kind, const std::string& id, const google::protobuf::Message& record) {
  std::lock_guard lock(mu_);
  return put_locked(kind, id, record);
}

grpc::Status StoreDatabase::get(Kind kind, const std::string& id, google::protobuf::Message* record) {
  std::lock_guard lock(mu_);
  return get_locked(kind, id, record);
}

StatusOr<std::vector<std::string>> StoreDatabase::list(Kind kind) {
  std::lock_guard lock(mu_);
  // Rows come back as undecoded bytes; callers parse them according to the kind.
  SqliteStatement select(db_, "SELECT record FROM records WHERE kind = ? ORDER BY seq");
  select.bind_text(kind_name(kind));
  std::vector<std::string> records;
  while (true) {
    auto row = select.step();
    if (!row.ok()) return std::move(row).take_status();
    // A kind with no rows gives an empty vector, not NOT_FOUND.
    if (!*row) return records;
    records.push_back(select.column_blob(0));
  }
}

StatusOr<std::string> StoreDatabase::file_content(const std::string& id) {
  std::lock_guard lock(mu_);
  SqliteStatement select(db_, "SELECT content FROM file_contents WHERE id = ?");
  select.bind_text(id);
  auto row = select.step();
  if (!row.ok()) return std::move(row).take_status();
  // Only a missing row is NOT_FOUND; content stored empty comes back as "".
  if (!*row) return not_found("file", id);
  return select.column_blob(0);
}

grpc::Status StoreDatabase::track_active_device(const std::string& device_id,
                                                const std::optional<std::string>& connection_id,
                                                std::chrono::system_clock::time_point expires_at) {
  std::lock_guard lock(mu_);
  // One row per device. A later call replaces both fields, so a call without a connection id also
  // replaces the earlier connection id.
  SqliteStatement upsert(db_,
                         "INSERT INTO active_devices(device_id, connection_id, expires_at) VALUES(?, ?, ?) "
                         "ON CONFLICT(device_id) DO UPDATE SET connection_id = excluded.connection_id, "
                         "expires_at = excluded.expires_at");
  upsert.bind_text(device_id)
      .bind_optional_text(connection_id)
      .bind_int(std::chrono::duration_cast<std::chrono::seconds>(expires_at.time_since_epoch()).count());
  return upsert.run();
}

grpc::Status StoreDatabase::append_metric_families(
    const google::protobuf::RepeatedPtrField<store::v1::MetricFamily>& families) {
  // One timestamp, taken before the lock, is shared by every family in the batch.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::lock_guard lock(mu_);
  // Each batch is appended whole or not at all; an empty batch commits an empty transaction.
  return in_transaction_locked([&]() -> grpc::Status {
    for (const auto& family : families) {
      SqliteStatement insert(db_, "INSERT INTO metric_families(received_at, family) VALUES(?, ?)");
      insert.bind_int(now.count()).bind_blob(family.SerializeAsString());
      if (auto status = insert.run(); !status.ok()) return status;
    }
    return grpc::Status::OK;
  });
}

StatusOr<std::int64_t> StoreDatabase::metric_family_count() {
  std::lock_guard lock(mu_);
  SqliteStatement count(db_, "SELECT COUNT(*) FROM metric_families");
  auto row = count.step();
  if (!row.ok()) return std::move(row).take_status();
  // COUNT(*) always yields exactly one row, so the step result is only checked for errors.
  return count.column_int(0);
}

}  // namespace tarvex::devstore
