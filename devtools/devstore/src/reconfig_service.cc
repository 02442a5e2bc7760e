// The Reconfig gRPC service: gives a device a fresh configuration made from the fixture's template.
#include "reconfig_service.h"

#include "store_service.h"

namespace tarvex::devstore {

// The template arrives by value and is changed in place. The id is replaced and the agent id is
// always copied. The chassis is copied or cleared, so a template chassis never remains. The device
// type is only overwritten when the device has one; otherwise the template's value stays.
store::v1::DeviceConfig config_for_device(store::v1::DeviceConfig config, const store::v1::Device& device,
                                          std::string config_id) {
  config.set_id(std::move(config_id));
  config.set_agent_id(device.agent_id());
  if (device.has_chassis_id()) {
    config.set_chassis_id(device.chassis_id());
  } else {
    config.clear_chassis_id();
  }
  if (device.has_device_type_id()) config.set_device_type_id(device.device_type_id());
  return config;
}

ReconfigService::ReconfigService(std::shared_ptr<StoreDatabase> database) : database_(std::move(database)) {}

grpc::Status ReconfigService::Noop(grpc::ServerContext*, const reconfig::v1::NoopRequest*,
                                   reconfig::v1::NoopResponse*) {
  // Does nothing but log the call.
  return log_call(kReconfigLogTarget, "Noop", "", grpc::Status::OK);
}

grpc::Status ReconfigService::ReconfigureDevice(grpc::ServerContext*,
                                                const reconfig::v1::ReconfigureDeviceRequest* request,
                                                reconfig::v1::ReconfigureDeviceResponse* response) {
  store::v1::DeviceConfig config_template;
  // The template has one record; its id is whatever the fixture gave it.
  auto templates = database_->list(Kind::ConfigTemplate);
  if (!templates.ok())
    return log_call(kReconfigLogTarget, "ReconfigureDevice", request->device_id(), templates.status());
  // An empty list or bytes that do not parse both give FAILED_PRECONDITION.
  if (templates->empty() || !config_template.ParseFromString(templates->front())) {
    return log_call(kReconfigLogTarget, "ReconfigureDevice", request->device_id(),
                    grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no configuration template is stored"));
  }
  // The callback builds the config from the stored device and the id the database chooses. The
  // template is captured by reference and copied on each call by `config_for_device`'s by-value
  // parameter.
  auto config_id =
      database_->attach_new_config(request->device_id(), [&](const store::v1::Device& device, std::string id) {
        return config_for_device(config_template, device, std::move(id));
      });
  // Database errors, such as an unknown device, are logged and returned unchanged.
  if (!config_id.ok())
    return log_call(kReconfigLogTarget, "ReconfigureDevice", request->device_id(), config_id.status());
  // Set only on success, so every successful call reports true.
  response->set_device_was_reconfigured(true);
  response->set_device_config_id(std::move(*config_id));
  return log_call(kReconfigLogTarget, "ReconfigureDevice", request->device_id(), grpc::Status::OK);
}

}  // namespace tarvex::devstore
