// The process logger: leveled records with a target and key/value fields, one line each on a descriptor.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvex::logging {

// Lower numbers are more important; a logger at level L writes every record at L or below.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class ColorChoice { Always, Never, Auto };

struct Field {
  std::string_view key;
  std::string value;
};

struct LoggerConfig {
  Level max_level = Level::Info;
  // Only targets that begin with this prefix are written.
  std::string target_prefix = "tarvex_agent_server";
  bool timestamps = true;
  ColorChoice color = ColorChoice::Auto;
};

// "always" -> Always, "never" -> Never, anything else or null -> Auto.
ColorChoice color_choice_from(const char* log_style);

// Installs the process logger writing to the file descriptor (standard error by default).
// Auto colours only when the descriptor is a terminal. May be called again to replace the
// configuration; the descriptor is not owned and must stay open while records are written.
void install(const LoggerConfig& config, int fd = 2);

// Whether a record would be written. Cheap enough to guard the building of fields on hot paths.
bool enabled(Level level, std::string_view target);

// Writes one record, if the filter lets it through, with a single write(2).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

// The line as it would be written (no filtering), for tests: given a fixed time point.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool timestamps, bool color,
                        std::chrono::system_clock::time_point now);

}  // namespace tarvex::logging
