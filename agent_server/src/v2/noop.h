// Noop: the agents' ping.
#pragma once

#include "tarvex/agent/v2/no_ops.pb.h"

namespace tarvex::agent_server::v2::noop {

inline tarvex::agent::v2::NoopResponse handle(const tarvex::agent::v2::NoopRequest&) { return {}; }

}  // namespace tarvex::agent_server::v2::noop
