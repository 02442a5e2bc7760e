// UpdateAgentAction: every report is acknowledged; none is stored or forwarded.
#pragma once

#include "tarvex/agent/v2/agent_action_ops.pb.h"

namespace tarvex::agent_server::v2::update_agent_action {

inline tarvex::agent::v2::UpdateAgentActionResponse handle(const tarvex::agent::v2::UpdateAgentActionRequest&) {
  return {};
}

}  // namespace tarvex::agent_server::v2::update_agent_action
