// Durations as people type them on a command line: "250ms", "10s", "2m", "1h".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarvex::agent_sim {

// A whole number followed by ms, s, m or h; nullopt for anything else (a bare number, a
// fraction, a sign, an unknown unit, an overflow).
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

}  // namespace tarvex::agent_sim
