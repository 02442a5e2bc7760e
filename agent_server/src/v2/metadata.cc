// Request metadata.
#include "v2/metadata.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarvex::agent_server::v2 {

// Only the metadata side is lowered before the comparison with the lower-case kKey, so
// "currentUserID" and "CURRENTUSERID" both match.
StatusOr<std::optional<std::string>> get_current_user_id(const Metadata& metadata) {
  constexpr std::string_view kKey = "currentuserid";
  for (const auto& [key, value] : metadata) {
    if (key.size() != kKey.size()) continue;
    bool same = std::equal(key.begin(), key.end(), kKey.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (!same) continue;
    // Allowed bytes are tab and 32 to 126. An empty value passes and comes back as an empty
    // string, not as absent.
    bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 32 && b <= 126);
    });
    if (!printable) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "failed to convert metadata to a str");
    }
    // Returns on the first matching key, so later entries are never examined.
    return std::optional<std::string>(std::string(value.data(), value.size()));
  }
  return std::optional<std::string>();
}

}  // namespace tarvex::agent_server::v2
