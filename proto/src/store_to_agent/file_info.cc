// Store file information to the agent's.
#include "store_to_agent/file_info.h"

namespace tarvex::proto::store_to_agent {

tarvex::agent::v2::FileInfo convert_file_info(tarvex::store::v1::FileInfo from) {
  tarvex::agent::v2::FileInfo to;
  to.set_id(std::move(*from.mutable_id()));
  to.set_size(from.size());
  to.set_filename(std::move(*from.mutable_filename()));
  return to;
}

}  // namespace tarvex::proto::store_to_agent
