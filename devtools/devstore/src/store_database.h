// The devstore's records on SQLite: devices (indexed by the columns filters use), the other record
// kinds by id, file contents, metrics, active-device tracking and Redfish inventory.
//
// One connection behind one mutex: SQLite serialises writers anyway, statements are short, and
// records are decoded outside the lock. Every failure is a status; lookups of a missing record
// answer NOT_FOUND naming it.
//
//   auto db = StoreDatabase::open("var/devstore.sqlite3");
//   if (!db.ok()) return fail(db.status());
//   auto device = (*db)->find_device("dev-1a2b");
#pragma once

#include <google/protobuf/message.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "status_or.h"
#include "tarvex/devstore/v1/fixture.pb.h"
#include "tarvex/store/v1/device.pb.h"
#include "tarvex/store/v1/device_config.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/metric.pb.h"

namespace tarvex::devstore {

// Record kinds kept by id in one table; the name is also how messages refer to the kind.
enum class Kind {
  Chassis,
  Facility,
  Team,
  Plan,
  ServiceInstance,
  FileInfo,
  DeviceConfig,
  ConfigTemplate,
  RedfishComputerSystem,
  RedfishEthernetInterfaces
};
std::string_view kind_name(Kind kind);

// What a fresh database is filled with: checked fixture records and the bytes of each file.
struct Seed {
  devstore::v1::Fixture fixture;
  std::map<std::string, std::string> file_contents;  // by file id
};

class StoreDatabase {
 public:
  // Opens or creates the database (":memory:" for one that lives as long as the object).
  static StatusOr<std::unique_ptr<StoreDatabase>> open(const std::string& path);
  ~StoreDatabase();
  StoreDatabase(const StoreDatabase&) = delete;
  StoreDatabase& operator=(const StoreDatabase&) = delete;

  StatusOr<bool> is_seeded();
  // Writes every seed record in one transaction and marks the database seeded.
  grpc::Status seed(const Seed& seed);

  StatusOr<store::v1::Device> find_device(const std::string& id);
  // In creation order.
  StatusOr<std::vector<store::v1::Device>> find_devices(const store::v1::DeviceFilter& filter);
  // Assigns a fresh id (any id in the record is replaced) and stamps created_at when missing.
  StatusOr<store::v1::Device> create_device(store::v1::Device device);
  StatusOr<store::v1::Device> update_device(store::v1::Device device);

  // Builds a configuration for the device with a fresh id, stores it and points the device at it,
  // all in one transaction so a concurrent update of the device is not lost.
  using ConfigBuilder = std::function<store::v1::DeviceConfig(const store::v1::Device& device, std::string config_id)>;
  StatusOr<std::string> attach_new_config(const std::string& device_id, const ConfigBuilder& build);

  // Kinds kept by id. get() answers NOT_FOUND naming the kind and id.
  grpc::Status put(Kind kind, const std::string& id, const google::protobuf::Message& record);
  grpc::Status get(Kind kind, const std::string& id, google::protobuf::Message* record);
  // The stored (serialized) records of a kind, in the order they were first stored.
  StatusOr<std::vector<std::string>> list(Kind kind);

  StatusOr<std::string> file_content(const std::string& id);
  grpc::Status track_active_device(const std::string& device_id, const std::optional<std::string>& connection_id,
                                   std::chrono::system_clock::time_point expires_at);
  grpc::Status append_metric_families(const google::protobuf::RepeatedPtrField<store::v1::MetricFamily>& families);
  StatusOr<std::int64_t> metric_family_count();

 private:
  explicit StoreDatabase(sqlite3* db);

  // Helpers that expect mu_ held.
  std::string fresh_id(std::string_view prefix);
  StatusOr<std::string> device_blob_locked(const std::string& id);
  grpc::Status write_device_locked(const store::v1::Device& device, bool insert);
  grpc::Status put_locked(Kind kind, const std::string& id, const google::protobuf::Message& record);
  grpc::Status get_locked(Kind kind, const std::string& id, google::protobuf::Message* record);
  grpc::Status in_transaction_locked(const std::function<grpc::Status()>& work);

  std::mutex mu_;
  sqlite3* db_;
  std::mt19937_64 random_;
};

}  // namespace tarvex::devstore
