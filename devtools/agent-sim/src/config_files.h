// The files an agent's configuration names, which the agent downloads after fetching it.
#pragma once

#include <string>
#include <vector>

#include "tarvex/agent/v2/config.pb.h"

namespace tarvex::agent_sim {

// Every file id the configuration refers to: its file list and file infos, the scripts of its
// lambdas and trigger types, and the sources of every Lua module. In order of first mention,
// each once; empty ids are skipped.
std::vector<std::string> files_named_by(const agent::v2::Config& config);

}  // namespace tarvex::agent_sim
