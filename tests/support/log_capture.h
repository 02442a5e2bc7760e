// Captures the process logger's records in memory for a test's duration, then restores stderr.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logger.h"

namespace tarvex::testing {

class LogCapture {
 public:
  // Every target by default, plain lines without timestamps.
  explicit LogCapture(std::string target_prefix = "") : fd_(::memfd_create("log_capture", MFD_CLOEXEC)) {
    logging::install({.max_level = logging::Level::Trace,
                      .target_prefix = std::move(target_prefix),
                      .timestamps = false,
                      .color = logging::ColorChoice::Never},
                     fd_);
  }
  ~LogCapture() {
    logging::install(logging::LoggerConfig{});
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, without their newlines.
  std::vector<std::string> lines() const {
    std::string all;
    char buffer[4096];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    std::vector<std::string> result;
    for (std::size_t start = 0; start < all.size();) {
      auto end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      result.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }

  // The line a record would make in this capture.
  static std::string line(logging::Level level, std::string_view target, std::string_view message,
                          std::initializer_list<logging::Field> fields = {}) {
    auto text = logging::format_line(level, target, message, fields, false, false, {});
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  int fd_;
};

}  // namespace tarvex::testing
