// The Reconfig gRPC service: gives a device a fresh configuration made from the fixture's template.
#pragma once

#include <memory>
#include <string>

#include "store_database.h"
#include "tarvex/reconfig/v1/reconfig_service.grpc.pb.h"

namespace tarvex::devstore {

inline constexpr std::string_view kReconfigLogTarget = "tarvex_devstore::reconfig";

// The template made the device's own: a new id, the device's agent id, chassis and device type.
store::v1::DeviceConfig config_for_device(store::v1::DeviceConfig config_template, const store::v1::Device& device,
                                          std::string config_id);

class ReconfigService final : public reconfig::v1::Reconfig::Service {
 public:
  explicit ReconfigService(std::shared_ptr<StoreDatabase> database);

  grpc::Status Noop(grpc::ServerContext*, const reconfig::v1::NoopRequest*, reconfig::v1::NoopResponse*) override;
  // Unknown device: NOT_FOUND. Otherwise always reconfigured.
  grpc::Status ReconfigureDevice(grpc::ServerContext*, const reconfig::v1::ReconfigureDeviceRequest* request,
                                 reconfig::v1::ReconfigureDeviceResponse* response) override;

 private:
  std::shared_ptr<StoreDatabase> database_;
};

}  // namespace tarvex::devstore
