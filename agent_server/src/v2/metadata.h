// Reading the request metadata that the authenticating front end sets.
#pragma once

#include <grpcpp/support/string_ref.h>

#include <map>
#include <optional>
#include <string>

#include "status_or.h"

namespace tarvex::agent_server::v2 {

using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// The "currentUserID" entry: absent, its value unchanged, or INVALID_ARGUMENT when the value
// holds a byte other than tab or printable ASCII. The first of several entries is taken.
StatusOr<std::optional<std::string>> get_current_user_id(const Metadata& metadata);

}  // namespace tarvex::agent_server::v2
