// Store lambda trigger type to the agent's.
#include "store_to_agent/config_lambda_trigger_type.h"

#include "store_to_agent/lua_module.h"

namespace tarvex::proto::store_to_agent {

// Takes the store record by value so its strings and module list can be moved out instead of
// copied. A caller passing an lvalue pays one copy at the call, and its own record stays intact.
tarvex::agent::v2::LambdaTriggerType convert_lambda_trigger_type(
    tarvex::store::v1::DeviceConfig::LambdaTriggerType from) {
  tarvex::agent::v2::LambdaTriggerType to;
  to.set_id(std::move(*from.mutable_id()));
  to.set_script_file_id(std::move(*from.mutable_script_file_id()));
  to.set_script_content_type(std::move(*from.mutable_script_content_type()));
  // Reserving first lets the loop append every module without regrowing. The modules keep the
  // store's order.
  to.mutable_lua_modules()->Reserve(from.lua_modules_size());
  for (auto& module : *from.mutable_lua_modules()) {
    *to.add_lua_modules() = convert_lua_module(std::move(module));
  }
  return to;
}

}  // namespace tarvex::proto::store_to_agent
