// The Store gRPC service over the devstore database.
#include "store_service.h"

#include <fmt/format.h>
#include <google/protobuf/util/field_mask_util.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "logger.h"
#include "record_filters.h"

namespace tarvex::devstore {
namespace {

using google::protobuf::util::FieldMaskUtil;
namespace store = tarvex::store::v1;

// Only the named fields of each record are kept; a path that names no field is the caller's mistake.
template <typename Record>
grpc::Status apply_field_mask(const google::protobuf::FieldMask& mask,
                              google::protobuf::RepeatedPtrField<Record>* records) {
  // An empty mask leaves every field of every record in place.
  if (mask.paths().empty()) return grpc::Status::OK;
  // Paths are checked against Record's descriptor. With any bad path nothing is trimmed and
  // INVALID_ARGUMENT is returned, even though the records were already found.
  if (!FieldMaskUtil::IsValidFieldMask<Record>(mask)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("field mask \"{}\" names no field of {}", FieldMaskUtil::ToString(mask),
                                    Record::descriptor()->name()));
  }
  // TrimMessage clears every field the mask does not name: a mask of "id,agent_id" leaves only
  // those two on each device.
  for (auto& record : *records) FieldMaskUtil::TrimMessage(mask, &record);
  return grpc::Status::OK;
}

// A record that a device refers to; none when the reference is dangling.
template <typename Record>
StatusOr<std::optional<Record>> find_relation(StoreDatabase& database, Kind kind, const std::string& id) {
  Record record;
  auto status = database.get(kind, id, &record);
  // There are three outcomes: a found record, an empty optional for NOT_FOUND so a dangling
  // reference just leaves that part of the answer out, and any other error passed through.
  if (status.ok()) return std::optional<Record>(std::move(record));
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return std::optional<Record>();
  return status;
}

std::string md5_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest yields an empty string. Otherwise the raw digest bytes (16 for MD5) are
  // returned, not hex text.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Returns the status unchanged, so handlers log and return in one expression. Building the fields
// is skipped unless debug logging is on for the target.
grpc::Status log_call(std::string_view target, std::string_view method, std::string_view subject, grpc::Status status) {
  if (logging::enabled(logging::Level::Debug, target)) {
    logging::debug(target, method,
                   {{"subject", std::string(subject)},
                    {"code", std::to_string(static_cast<int>(status.error_code()))},
                    {"message", status.error_message()}});
  }
  return status;
}

// A chunk size of zero is raised to 1, since StreamDownloadedFile's offset would otherwise never
// advance and its loop never end.
StoreService::StoreService(std::shared_ptr<StoreDatabase> database, std::size_t chunk_size)
    : database_(std::move(database)), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {}

grpc::Status StoreService::Noop(grpc::ServerContext*, const store::NoopRequest*, store::NoopResponse*) {
  return log_call(kStoreLogTarget, "Noop", "", grpc::Status::OK);
}

grpc::Status StoreService::FindDevice(grpc::ServerContext*, const store::FindDeviceRequest* request,
                                      store::FindDeviceResponse* response) {
  auto device = database_->find_device(request->id());
  if (device.ok()) *response->mutable_device() = std::move(*device);
  // The requested id is the log subject for both success and failure.
  return log_call(kStoreLogTarget, "FindDevice", request->id(), device.status());
}

grpc::Status StoreService::FindDevices(grpc::ServerContext*, const store::FindDevicesRequest* request,
                                       store::FindDevicesResponse* response) {
  auto devices = database_->find_devices(request->filter());
  if (!devices.ok())
    return log_call(kStoreLogTarget, "FindDevices", request->filter().ShortDebugString(), devices.status());
  for (auto& device : *devices) *response->add_devices() = std::move(device);
  // The mask is applied after the devices are collected, so an invalid mask fails the call even
  // when devices matched.
  auto status = apply_field_mask(request->field_mask(), response->mutable_devices());
  return log_call(kStoreLogTarget, "FindDevices", request->filter().ShortDebugString(), status);
}

grpc::Status StoreService::CreateDevice(grpc::ServerContext*, const store::CreateDeviceRequest* request,
                                        store::CreateDeviceResponse* response) {
  auto device = database_->create_device(request->device());
  if (device.ok()) *response->mutable_device() = std::move(*device);
  // On failure the response holds no device, so the logged subject is empty; on success it is the
  // newly assigned id.
  return log_call(kStoreLogTarget, "CreateDevice", response->device().id(), device.status());
}

grpc::Status StoreService::UpdateDevice(grpc::ServerContext*, const store::UpdateDeviceRequest* request,
                                        store::UpdateDeviceResponse* response) {
  auto device = database_->update_device(request->device());
  if (device.ok()) *response->mutable_device() = std::move(*device);
  // Errors such as NOT_FOUND for an unknown id pass through as the call's status.
  return log_call(kStoreLogTarget, "UpdateDevice", request->device().id(), device.status());
}

grpc::Status StoreService::LocateDevice(grpc::ServerContext*, const store::LocateDeviceRequest* request,
                                        store::LocateDeviceResponse* response) {
  const std::string& id = request->id();
  auto device = database_->find_device(id);
  // Only a failed device lookup or a storage error fails the call; missing related records are
  // simply left out.
  if (!device.ok()) return log_call(kStoreLogTarget, "LocateDevice", id, device.status());
  if (device->has_chassis_id()) {
    auto chassis = find_relation<store::Chassis>(*database_, Kind::Chassis, device->chassis_id());
    if (!chassis.ok()) return log_call(kStoreLogTarget, "LocateDevice", id, chassis.status());
    if (*chassis) *response->mutable_chassis() = std::move(**chassis);
  }
  // The facility is the one the device's chassis stands in.
  if (response->chassis().has_facility_id()) {
    // The lookup reads the chassis from the response, so a dangling chassis id leaves both chassis
    // and facility empty.
    auto facility = find_relation<store::Facility>(*database_, Kind::Facility, response->chassis().facility_id());
    if (!facility.ok()) return log_call(kStoreLogTarget, "LocateDevice", id, facility.status());
    if (*facility) *response->mutable_facility() = std::move(**facility);
  }
  // The team is looked up only when the owner oneof holds a team id; account-owned devices get
  // none.
  if (device->owner_case() == store::Device::kOwnerTeamId) {
    auto team = find_relation<store::Team>(*database_, Kind::Team, device->owner_team_id());
    if (!team.ok()) return log_call(kStoreLogTarget, "LocateDevice", id, team.status());
    if (*team) *response->mutable_team() = std::move(**team);
  }
  *response->mutable_device() = std::move(*device);
  return log_call(kStoreLogTarget, "LocateDevice", id, grpc::Status::OK);
}

grpc::Status StoreService::TrackActiveDevice(grpc::ServerContext*, const store::TrackActiveDeviceRequest* request,
                                             store::TrackActiveDeviceResponse*) {
  std::optional<std::string> connection_id;
  if (request->has_connection_id()) connection_id = request->connection_id();
  // The expiry is counted from the moment of the call; a ttl of 0 gives an expiry equal to now,
  // which the database truncates to whole seconds.
  auto expires_at = std::chrono::system_clock::now() + std::chrono::seconds(request->ttl_secs());
  auto status = database_->track_active_device(request->device_id(), connection_id, expires_at);
  return log_call(kStoreLogTarget, "TrackActiveDevice", request->device_id(), status);
}

grpc::Status StoreService::FindDeviceConfig(grpc::ServerContext*, const store::FindDeviceConfigRequest* request,
                                            store::FindDeviceConfigResponse* response) {
  // get parses the stored configuration straight into the response.
  auto status = database_->get(Kind::DeviceConfig, request->id(), response->mutable_device_config());
  // gRPC sends no message with a failure, so only success needs a complete answer. Serialization of
  // one message by one binary is stable, which is all the hash needs.
  if (status.ok()) response->set_hash_md5(md5_of(response->device_config().SerializeAsString()));
  // The hash covers the serialized configuration as it was decoded from the store.
  return log_call(kStoreLogTarget, "FindDeviceConfig", request->id(), status);
}

grpc::Status StoreService::FindFileInfo(grpc::ServerContext*, const store::FindFileInfoRequest* request,
                                        store::FindFileInfoResponse* response) {
  // NOT_FOUND names the kind "file" and the id.
  auto status = database_->get(Kind::FileInfo, request->id(), response->mutable_file_info());
  return log_call(kStoreLogTarget, "FindFileInfo", request->id(), status);
}

grpc::Status StoreService::StreamDownloadedFile(grpc::ServerContext* context,
                                                const store::StreamDownloadedFileRequest* request,
                                                grpc::ServerWriter<store::StreamDownloadedFileResponse>* writer) {
  // Files here are small enough to read whole; only the stream is chunked.
  auto content = database_->file_content(request->id());
  if (!content.ok()) return log_call(kStoreLogTarget, "StreamDownloadedFile", request->id(), content.status());
  store::StreamDownloadedFileResponse chunk;
  // With chunk_size 4 and 10 bytes, chunks start at offsets 0, 4 and 8 and hold 4, 4 and 2 bytes.
  // Empty content sends no message and still returns OK.
  for (std::size_t offset = 0; offset < content->size(); offset += chunk_size_) {
    // substr clips the last chunk at the end of the content.
    chunk.set_chunk(content->substr(offset, chunk_size_));
    // Write returns false once the stream can no longer be written, which is reported as
    // CANCELLED.
    if (!writer->Write(chunk)) {
      return log_call(kStoreLogTarget, "StreamDownloadedFile", request->id(),
                      grpc::Status(grpc::StatusCode::CANCELLED, "The reader left"));
    }
    // A cancellation noticed after a successful write stops the stream, but the call still logs
    // and returns OK.
    if (context->IsCancelled()) break;
  }
  return log_call(kStoreLogTarget, "StreamDownloadedFile", request->id(), grpc::Status::OK);
}

grpc::Status StoreService::StoreMetrics(grpc::ServerContext*, const store::StoreMetricsRequest* request,
                                        store::StoreMetricsResponse*) {
  auto status = database_->append_metric_families(request->metric_families());
  // The subject is the batch size, such as "3 families".
  return log_call(kStoreLogTarget, "StoreMetrics", fmt::format("{} families", request->metric_families_size()), status);
}

grpc::Status StoreService::FindChassis(grpc::ServerContext*, const store::FindChassisRequest* request,
                                       store::FindChassisResponse* response) {
  // Returns NOT_FOUND naming the chassis kind when the id is unknown.
  auto status = database_->get(Kind::Chassis, request->id(), response->mutable_chassis());
  return log_call(kStoreLogTarget, "FindChassis", request->id(), status);
}

grpc::Status StoreService::FindPlan(grpc::ServerContext*, const store::FindPlanRequest* request,
                                    store::FindPlanResponse* response) {
  // Returns NOT_FOUND naming the plan kind when the id is unknown.
  auto status = database_->get(Kind::Plan, request->id(), response->mutable_plan());
  return log_call(kStoreLogTarget, "FindPlan", request->id(), status);
}

grpc::Status StoreService::FindServiceInstances(grpc::ServerContext*, const store::FindServiceInstancesRequest* request,
                                                store::FindServiceInstancesResponse* response) {
  const std::string subject = request->filter().ShortDebugString();
  // Every stored service instance is read and filtered in memory, in first-stored order.
  auto records = database_->list(Kind::ServiceInstance);
  if (!records.ok()) return log_call(kStoreLogTarget, "FindServiceInstances", subject, records.status());
  for (const auto& record : *records) {
    store::ServiceInstance instance;
    // One undecodable record fails the whole call.
    if (!instance.ParseFromString(record)) {
      return log_call(kStoreLogTarget, "FindServiceInstances", subject,
                      grpc::Status(grpc::StatusCode::INTERNAL, "stored service instance does not decode"));
    }
    if (service_instance_matches(request->filter(), instance)) *response->add_service_instances() = std::move(instance);
  }
  // The mask is applied only to instances that passed the filter.
  auto status = apply_field_mask(request->field_mask(), response->mutable_service_instances());
  return log_call(kStoreLogTarget, "FindServiceInstances", subject, status);
}

grpc::Status StoreService::UpsertRedfishComputerSystem(grpc::ServerContext*,
                                                       const store::UpsertRedfishComputerSystemRequest* request,
                                                       store::UpsertRedfishComputerSystemResponse* response) {
  auto status = database_->put(Kind::RedfishComputerSystem, request->id(), request->redfish_computer_system());
  // The answer echoes the request's record, and only after the store succeeded.
  if (status.ok()) *response->mutable_redfish_computer_system() = request->redfish_computer_system();
  return log_call(kStoreLogTarget, "UpsertRedfishComputerSystem", request->id(), status);
}

grpc::Status StoreService::UpsertRedfishEthernetInterfaces(grpc::ServerContext*,
                                                           const store::UpsertRedfishEthernetInterfacesRequest* request,
                                                           store::UpsertRedfishEthernetInterfacesResponse* response) {
  // The list is kept as the answer that returns it.
  *response->mutable_redfish_ethernet_interfaces() = request->redfish_ethernet_interfaces();
  // The whole response message is what gets stored, so readers of this kind must parse it as
  // UpsertRedfishEthernetInterfacesResponse. A second call with the same id replaces the earlier
  // list.
  auto status = database_->put(Kind::RedfishEthernetInterfaces, request->id(), *response);
  return log_call(kStoreLogTarget, "UpsertRedfishEthernetInterfaces", request->id(), status);
}

}  // namespace tarvex::devstore
