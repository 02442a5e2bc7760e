// Command-line durations.
#include "duration_text.h"

#include <gtest/gtest.h>

namespace tarvex::agent_sim {
namespace {

TEST(ParseDuration, UnitsAndRefusals) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<milliseconds> want;
  };
  // After one case per unit and zero, each refusal trips a different check: no unit, fraction,
  // sign, no digits, space, uppercase unit, unknown unit, empty text, overflow.
  const Case cases[] = {
      {"250ms", milliseconds(250)}, {"10s", milliseconds(10'000)}, {"2m", milliseconds(120'000)},
      {"1h", milliseconds(3'600'000)}, {"0s", milliseconds(0)},
      {"10", std::nullopt},    // a bare number: which unit?
      {"1.5s", std::nullopt},  {"-1s", std::nullopt}, {"s", std::nullopt}, {"10 s", std::nullopt},
      {"10S", std::nullopt},   {"10d", std::nullopt}, {"", std::nullopt},
      {"9223372036854775807h", std::nullopt},  // overflows
  };
  for (const auto& c : cases) {
    // Optionals compare equal when both are empty or both hold the same count.
    EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvex::agent_sim
