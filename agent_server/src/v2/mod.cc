// The service object's shared pieces.
#include "v2/mod.h"

#include <random>

namespace tarvex::agent_server::v2 {

std::shared_ptr<MessageCounter> new_message_counter() {
  std::random_device entropy;
  std::uint64_t prefix = (std::uint64_t{entropy()} & 0x7fffffffu) << 32;  // high bits, below 2^63
  return std::make_shared<MessageCounter>(prefix + 1);
}

}  // namespace tarvex::agent_server::v2
