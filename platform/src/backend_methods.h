// The backend methods the server calls, typed: a handler names a method and gets its response
// type checked, instead of spelling paths and message types at every call.
#pragma once

#include <memory>
#include <utility>

#include "grpc_bridge.h"
#include "tarvex/reconfig/v1/reconfig_service.pb.h"
#include "tarvex/store/v1/chassis_ops.pb.h"
#include "tarvex/store/v1/device_config_ops.pb.h"
#include "tarvex/store/v1/device_ops.pb.h"
#include "tarvex/store/v1/file_info_ops.pb.h"
#include "tarvex/store/v1/file_ops.pb.h"
#include "tarvex/store/v1/metric_ops.pb.h"
#include "tarvex/store/v1/plan_ops.pb.h"
#include "tarvex/store/v1/redfish_computer_system_ops.pb.h"
#include "tarvex/store/v1/redfish_ethernet_interface_ops.pb.h"
#include "tarvex/store/v1/service_instance_ops.pb.h"
#include "tarvex/store/v1/store_service.pb.h"
#include "tarvex/store/v1/tracking_ops.pb.h"

namespace tarvex::backend {

template <typename Request, typename Response>
struct Method {
  const char* path;
};

namespace store {
namespace pb = tarvex::store::v1;
#define TARVEX_STORE_METHOD(Name) \
  inline constexpr Method<pb::Name##Request, pb::Name##Response> k##Name{"/tarvex.store.v1.Store/" #Name};
TARVEX_STORE_METHOD(Noop)
TARVEX_STORE_METHOD(FindDevice)
TARVEX_STORE_METHOD(FindDevices)
TARVEX_STORE_METHOD(CreateDevice)
TARVEX_STORE_METHOD(UpdateDevice)
TARVEX_STORE_METHOD(LocateDevice)
TARVEX_STORE_METHOD(TrackActiveDevice)
TARVEX_STORE_METHOD(FindDeviceConfig)
TARVEX_STORE_METHOD(FindFileInfo)
TARVEX_STORE_METHOD(StreamDownloadedFile)
TARVEX_STORE_METHOD(StoreMetrics)
TARVEX_STORE_METHOD(FindChassis)
TARVEX_STORE_METHOD(FindPlan)
TARVEX_STORE_METHOD(FindServiceInstances)
TARVEX_STORE_METHOD(UpsertRedfishComputerSystem)
TARVEX_STORE_METHOD(UpsertRedfishEthernetInterfaces)
#undef TARVEX_STORE_METHOD
}  // namespace store

namespace reconfig {
namespace pb = tarvex::reconfig::v1;
inline constexpr Method<pb::NoopRequest, pb::NoopResponse> kNoop{"/tarvex.reconfig.v1.Reconfig/Noop"};
inline constexpr Method<pb::ReconfigureDeviceRequest, pb::ReconfigureDeviceResponse> kReconfigureDevice{
    "/tarvex.reconfig.v1.Reconfig/ReconfigureDevice"};
}  // namespace reconfig

// Awaits a unary call; a failure status comes back from the backend unchanged.
template <typename Request, typename Response>
boost::asio::awaitable<StatusOr<Response>> call(std::shared_ptr<grpc::Channel> channel,
                                                Method<Request, Response> method, Request request) {
  return bridge::unary_call<Response>(std::move(channel), method.path, std::move(request));
}

// The same call with a request already encoded, for a caller that writes the bytes itself.
template <typename Request, typename Response>
boost::asio::awaitable<StatusOr<Response>> call_encoded(std::shared_ptr<grpc::Channel> channel,
                                                        Method<Request, Response> method, grpc::ByteBuffer request) {
  return bridge::unary_call<Response>(std::move(channel), method.path, std::move(request));
}

// Opens a server-streaming call (StreamDownloadedFile) read message by message.
template <typename Request, typename Response>
bridge::ClientStreamReader<Response> open_stream(std::shared_ptr<grpc::Channel> channel,
                                                 Method<Request, Response> method, Request request,
                                                 bridge::Executor executor) {
  return bridge::ClientStreamReader<Response>::template start<Request>(std::move(channel), method.path,
                                                                       std::move(request), std::move(executor));
}

// The same call with each message left encoded, for a relay that can pass the bytes on as they are.
template <typename Request, typename Response>
bridge::ClientStreamReader<grpc::ByteBuffer> open_raw_stream(std::shared_ptr<grpc::Channel> channel,
                                                             Method<Request, Response> method, Request request,
                                                             bridge::Executor executor) {
  return bridge::ClientStreamReader<grpc::ByteBuffer>::template start<Request>(
      std::move(channel), method.path, std::move(request), std::move(executor));
}

}  // namespace tarvex::backend
