// Store Lua module reference to the agent's: module name and script file id.
#pragma once

#include "tarvex/agent/v2/lua.pb.h"
#include "tarvex/store/v1/device_config.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::LuaModule convert_lua_module(tarvex::store::v1::DeviceConfig::LuaModule from);

}  // namespace tarvex::proto::store_to_agent
