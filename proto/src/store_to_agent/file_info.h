// Store file information to the agent's: id, size and name; the store's creation time stays behind.
#pragma once

#include "tarvex/agent/v2/file_info.pb.h"
#include "tarvex/store/v1/file_info.pb.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::FileInfo convert_file_info(tarvex::store::v1::FileInfo from);

}  // namespace tarvex::proto::store_to_agent
