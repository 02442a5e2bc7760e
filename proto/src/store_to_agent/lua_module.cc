// Store Lua module reference to the agent's.
#include "store_to_agent/lua_module.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::LuaModule convert_lua_module(tarvex::store::v1::DeviceConfig::LuaModule from) {
  tarvex::agent::v2::LuaModule to;
  to.set_module(std::move(*from.mutable_module()));
  to.set_script_file_id(std::move(*from.mutable_script_file_id()));
  return to;
}

}  // namespace tarvex::proto::store_to_agent
