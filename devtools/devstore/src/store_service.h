// The Store gRPC service over the devstore database: the methods the agent server calls.
#pragma once

#include <cstddef>
#include <memory>

#include "store_database.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace tarvex::devstore {

// A log target name for this service; log_call below takes a target of this kind as its first
// argument.
inline constexpr std::string_view kStoreLogTarget = "tarvex_devstore::store";

// Overrides the synchronous generated Store service: each handler fills its response, or writes to
// its ServerWriter for the streaming method, and the grpc::Status it returns ends the call.
class StoreService final : public store::v1::Store::Service {
 public:
  // Holds the database by shared ownership, so other holders of the same StoreDatabase keep it
  // alive independently of this service; chunk_size is kept unchanged in chunk_size_.
  StoreService(std::shared_ptr<StoreDatabase> database, std::size_t chunk_size);

  // All three parameters are unnamed, so the handler reads neither the request nor the context and
  // leaves the response untouched.
  grpc::Status Noop(grpc::ServerContext*, const store::v1::NoopRequest*, store::v1::NoopResponse*) override;
  grpc::Status FindDevice(grpc::ServerContext*, const store::v1::FindDeviceRequest* request,
                          store::v1::FindDeviceResponse* response) override;
  grpc::Status FindDevices(grpc::ServerContext*, const store::v1::FindDevicesRequest* request,
                           store::v1::FindDevicesResponse* response) override;
  grpc::Status CreateDevice(grpc::ServerContext*, const store::v1::CreateDeviceRequest* request,
                            store::v1::CreateDeviceResponse* response) override;
  grpc::Status UpdateDevice(grpc::ServerContext*, const store::v1::UpdateDeviceRequest* request,
                            store::v1::UpdateDeviceResponse* response) override;
  grpc::Status LocateDevice(grpc::ServerContext*, const store::v1::LocateDeviceRequest* request,
                            store::v1::LocateDeviceResponse* response) override;
  grpc::Status TrackActiveDevice(grpc::ServerContext*, const store::v1::TrackActiveDeviceRequest* request,
                                 store::v1::TrackActiveDeviceResponse* response) override;
  grpc::Status FindDeviceConfig(grpc::ServerContext*, const store::v1::FindDeviceConfigRequest* request,
                                store::v1::FindDeviceConfigResponse* response) override;
  grpc::Status FindFileInfo(grpc::ServerContext*, const store::v1::FindFileInfoRequest* request,
                            store::v1::FindFileInfoResponse* response) override;
  // The only server-streaming method here: it sends a sequence of responses through `writer`
  // instead of one response, and it is the only handler that names its context.
  grpc::Status StreamDownloadedFile(grpc::ServerContext* context, const store::v1::StreamDownloadedFileRequest* request,
                                    grpc::ServerWriter<store::v1::StreamDownloadedFileResponse>* writer) override;
  grpc::Status StoreMetrics(grpc::ServerContext*, const store::v1::StoreMetricsRequest* request,
                            store::v1::StoreMetricsResponse* response) override;
  grpc::Status FindChassis(grpc::ServerContext*, const store::v1::FindChassisRequest* request,
                           store::v1::FindChassisResponse* response) override;
  grpc::Status FindPlan(grpc::ServerContext*, const store::v1::FindPlanRequest* request,
                        store::v1::FindPlanResponse* response) override;
  grpc::Status FindServiceInstances(grpc::ServerContext*, const store::v1::FindServiceInstancesRequest* request,
                                    store::v1::FindServiceInstancesResponse* response) override;
  grpc::Status UpsertRedfishComputerSystem(grpc::ServerContext*,
                                           const store::v1::UpsertRedfishComputerSystemRequest* request,
                                           store::v1::UpsertRedfishComputerSystemResponse* response) override;
  grpc::Status UpsertRedfishEthernetInterfaces(grpc::ServerContext*,
                                               const store::v1::UpsertRedfishEthernetInterfacesRequest* request,
                                               store::v1::UpsertRedfishEthernetInterfacesResponse* response) override;

 private:
  // Shared with whoever built the service; each handler reaches storage through this pointer.
  std::shared_ptr<StoreDatabase> database_;
  // Stored as given by the constructor; nothing in this declaration limits its value.
  std::size_t chunk_size_;
};

// The debug line of one call, written when the logger runs at debug level (-v); returns `status`.
grpc::Status log_call(std::string_view target, std::string_view method, std::string_view subject, grpc::Status status);

}  // namespace tarvex::devstore
