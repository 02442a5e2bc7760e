// Formats log records into lines and writes each with one write(2), filtered by target prefix and level.
#include "logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvex::logging {
namespace {

// An installed configuration. Published through an atomic pointer so that `enabled` is one
// load; it is never changed after publication.
struct State {
  int max_level;
  std::string target_prefix;
  bool timestamps;
  bool color;
  int fd;
};

std::atomic<const State*> current_state{nullptr};

// Readers may still hold a replaced state, so every state lives until the process ends.
// Keeping them here (rather than leaking) also keeps leak checkers quiet.
std::mutex installed_states_mutex;
std::vector<std::unique_ptr<const State>> installed_states;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void append_styled(fmt::memory_buffer& out, std::string_view style, std::string_view text, bool color) {
  if (!color) {
    append(out, text);
    return;
  }
  append(out, style);
  append(out, text);
  append(out, kReset);
}

// RFC 3339 in UTC with whole seconds. Uses the chrono calendar instead of gmtime_r so it
// needs neither the C library's time zone state nor a buffer of its own.
void append_timestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(now);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                 time.minutes().count(), time.seconds().count());
}

// Continuation lines of a message are indented so that every record starts at the left margin.
void append_message(fmt::memory_buffer& out, std::string_view message) {
  for (std::size_t newline = message.find('\n'); newline != std::string_view::npos; newline = message.find('\n')) {
    append(out, message.substr(0, newline));
    append(out, "\n    ");
    message.remove_prefix(newline + 1);
  }
  append(out, message);
}

void append_line(fmt::memory_buffer& out, Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, bool timestamps, bool color,
                 std::chrono::system_clock::time_point now) {
  append_styled(out, kDim, "[", color);
  if (timestamps) {
    append_timestamp(out, now);
    append(out, " ");
  }
  append_styled(out, level_color(level), level_name(level), color);
  append(out, " ");
  append(out, target);
  append_styled(out, kDim, "]", color);
  append(out, " ");
  append_message(out, message);
  for (const Field& field : fields) {
    append(out, " ");
    append_styled(out, kItalic, field.key, color);
    append(out, "=");
    append(out, field.value);
  }
  append(out, "\n");
}

// One write(2) per record keeps lines from different threads whole. The loop only matters
// for interruptions and the rare short write to a full pipe or slow terminal.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failure of the log itself.
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

bool passes(const State* state, Level level, std::string_view target) {
  return state != nullptr && static_cast<int>(level) <= state->max_level && target.starts_with(state->target_prefix);
}

}  // namespace

ColorChoice color_choice_from(const char* log_style) {
  if (log_style == nullptr) return ColorChoice::Auto;
  const std::string_view style = log_style;
  if (style == "always") return ColorChoice::Always;
  if (style == "never") return ColorChoice::Never;
  return ColorChoice::Auto;
}

void install(const LoggerConfig& config, int fd) {
  bool color = config.color == ColorChoice::Always;
  if (config.color == ColorChoice::Auto) color = ::isatty(fd) == 1;
  auto state = std::make_unique<const State>(
      State{static_cast<int>(config.max_level), config.target_prefix, config.timestamps, color, fd});
  std::lock_guard lock(installed_states_mutex);
  current_state.store(state.get(), std::memory_order_release);
  installed_states.push_back(std::move(state));
}

bool enabled(Level level, std::string_view target) {
  return passes(current_state.load(std::memory_order_acquire), level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const State* state = current_state.load(std::memory_order_acquire);
  if (!passes(state, level, target)) return;
  try {
    fmt::memory_buffer line;
    append_line(line, level, target, message, fields, state->timestamps, state->color,
                std::chrono::system_clock::now());
    write_all(state->fd, line.data(), line.size());
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller carries on.
  }
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool timestamps, bool color,
                        std::chrono::system_clock::time_point now) {
  fmt::memory_buffer line;
  append_line(line, level, target, message, fields, timestamps, color, now);
  return fmt::to_string(line);
}

}  // namespace tarvex::logging
