// Parsing of command-line durations.
#include "duration_text.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace tarvex::agent_sim {

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  std::int64_t amount = 0;
  // A sign-less text with no leading digit leaves end at data, as for "s" or ""; "-1" parses and
  // is refused by the sign check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), amount);
  if (ec != std::errc() || end == text.data() || amount < 0) return std::nullopt;
  // The rest must be exactly a unit: "10 s" leaves " s" and "1.5s" leaves ".5s".
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::int64_t scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60'000;
  } else if (unit == "h") {
    scale = 3'600'000;
  } else {
    return std::nullopt;
  }
  // Checked before multiplying so the product cannot overflow int64.
  if (amount > std::numeric_limits<std::int64_t>::max() / scale) return std::nullopt;
  return std::chrono::milliseconds(amount * scale);
}

}  // namespace tarvex::agent_sim
