// Tests of the process logger: the line layout, colours, the filter and whole-line writes.
#include "logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::logging {
namespace {

using std::chrono::system_clock;

// 2024-05-01T08:00:00Z plus 0.75 s, which must be cut, not rounded.
const system_clock::time_point kNow =
    system_clock::time_point{std::chrono::seconds{1714550400}} + std::chrono::milliseconds{750};

// One row of the layout table: the level, whether timestamps are on, and the exact line that
// format_line must produce.
struct LayoutCase {
  Level level;
  bool timestamps;
  std::string expected;
};

// Level names are padded to five characters ("WARN " and "INFO "), so the target always starts in
// the same column. With timestamps on, the 0.75 s in kNow is dropped rather than rounded up to
// 08:00:01.
TEST(LoggerFormat, LevelsWithAndWithoutTimestamp) {
  const std::vector<LayoutCase> cases = {
      {Level::Error, true, "[2024-05-01T08:00:00Z ERROR tarvex_agent_server_new] hello\n"},
      {Level::Warn, true, "[2024-05-01T08:00:00Z WARN  tarvex_agent_server_new] hello\n"},
      {Level::Info, true, "[2024-05-01T08:00:00Z INFO  tarvex_agent_server_new] hello\n"},
      {Level::Debug, true, "[2024-05-01T08:00:00Z DEBUG tarvex_agent_server_new] hello\n"},
      {Level::Trace, true, "[2024-05-01T08:00:00Z TRACE tarvex_agent_server_new] hello\n"},
      {Level::Error, false, "[ERROR tarvex_agent_server_new] hello\n"},
      {Level::Warn, false, "[WARN  tarvex_agent_server_new] hello\n"},
      {Level::Info, false, "[INFO  tarvex_agent_server_new] hello\n"},
      {Level::Debug, false, "[DEBUG tarvex_agent_server_new] hello\n"},
      {Level::Trace, false, "[TRACE tarvex_agent_server_new] hello\n"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // The arguments are level, target, message, fields, timestamps, colour and time. Colour stays
    // off here, so the expected strings hold no escapes.
    EXPECT_EQ(format_line(c.level, "tarvex_agent_server_new", "hello", {}, c.timestamps, false, kNow), c.expected);
  }
}

// Each date and time component is zero-padded to two digits (four for the year), and the time is
// printed in UTC with a Z suffix.
TEST(LoggerFormat, TimestampIsZeroPaddedUtc) {
  // 2001-02-03T04:05:06Z: every component single-digit.
  const system_clock::time_point early{std::chrono::seconds{981173106}};
  EXPECT_EQ(format_line(Level::Info, "t", "m", {}, true, false, early), "[2001-02-03T04:05:06Z INFO  t] m\n");
  // The last second of a year must still print as that year, with 23:59:59 and no carry into the
  // next day.
  const system_clock::time_point end_of_year{std::chrono::seconds{1735689599}};
  EXPECT_EQ(format_line(Level::Info, "t", "m", {}, true, false, end_of_year), "[2024-12-31T23:59:59Z INFO  t] m\n");
}

// Fields follow the message as space-separated key=value pairs, printed raw: "p 2" keeps its space
// and an empty value leaves "e=". Every message line after the first is indented four spaces, and
// fields go after the last line. A trailing newline leaves an empty indented line, and an empty
// message leaves the header and a space.
TEST(LoggerFormat, FieldsAndMultiLineMessages) {
  struct Case {
    std::string message;
    std::initializer_list<Field> fields;
    std::string expected;
  };
  // An array, not a vector, so that each case's field list lives as long as the case.
  const Case cases[] = {
      {"Listening on 0.0.0.0:3004 for http", {}, "[INFO  target] Listening on 0.0.0.0:3004 for http\n"},
      {"Connected to store service",
       {{"store_url", "http://127.0.0.1:3001"}},
       "[INFO  target] Connected to store service store_url=http://127.0.0.1:3001\n"},
      {"Device quota", {{"account", "a1"}, {"plan", "p 2"}, {"n", "3"}},
       "[INFO  target] Device quota account=a1 plan=p 2 n=3\n"},
      {"Empty value", {{"e", ""}}, "[INFO  target] Empty value e=\n"},
      {"first\nsecond\nthird", {}, "[INFO  target] first\n    second\n    third\n"},
      {"first\n\nthird", {{"e", "x"}}, "[INFO  target] first\n    \n    third e=x\n"},
      {"trailing\n", {}, "[INFO  target] trailing\n    \n"},
      {"", {}, "[INFO  target] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_line(Level::Info, "target", c.message, c.fields, false, false, kNow), c.expected);
  }
}

// Brackets are dim (SGR 2), the level is in its own colour, and field keys are italic (SGR 3),
// each followed by a reset (SGR 0). The timestamp, target, values and continuation indent stay
// plain.
TEST(LoggerFormat, ColourEscapes) {
  struct Case {
    Level level;
    std::string level_sgr;
    std::string name;
  };
  const std::vector<Case> cases = {
      {Level::Error, "31", "ERROR"}, {Level::Warn, "33", "WARN "},  {Level::Info, "32", "INFO "},
      {Level::Debug, "34", "DEBUG"}, {Level::Trace, "35", "TRACE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(c.level, "tgt", "msg\nmore", {{"device_id", "d1"}, {"e", "boom"}}, true, true, kNow),
              "\x1b[2m[\x1b[0m2024-05-01T08:00:00Z \x1b[" + c.level_sgr + "m" + c.name +
                  "\x1b[0m tgt\x1b[2m]\x1b[0m msg\n    more \x1b[3mdevice_id\x1b[0m=d1 \x1b[3me\x1b[0m=boom\n");
  }
  // Without a timestamp, the level's escape follows the dim opening bracket directly, with no
  // space between them.
  EXPECT_EQ(format_line(Level::Info, "tgt", "msg", {}, false, true, kNow),
            "\x1b[2m[\x1b[0m\x1b[32mINFO \x1b[0m tgt\x1b[2m]\x1b[0m msg\n");
}

// Only the exact lowercase strings "always" and "never" choose a fixed setting. Null, empty, other
// letter case and surrounding spaces all fall back to Auto.
TEST(LoggerColorChoice, FromLogStyle) {
  struct Case {
    const char* style;
    ColorChoice expected;
  };
  const std::vector<Case> cases = {
      {"always", ColorChoice::Always}, {"never", ColorChoice::Never}, {nullptr, ColorChoice::Auto},
      {"", ColorChoice::Auto},         {"auto", ColorChoice::Auto},   {"ALWAYS", ColorChoice::Auto},
      {" never", ColorChoice::Auto},   {"always ", ColorChoice::Auto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style == nullptr ? "(null)" : c.style);
    EXPECT_EQ(color_choice_from(c.style), c.expected);
  }
}

TEST(LoggerInstallDeathTest, NothingIsWrittenBeforeInstall) {
  // A fresh process, since other tests in this binary install a logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means enabled() reported Error as off before install, and the empty-stderr matcher
  // shows that error() wrote nothing. std::_Exit skips atexit handlers, so nothing can be flushed
  // at exit either.
  EXPECT_EXIT(
      {
        error("tarvex_agent_server_new", "must not appear");
        std::_Exit(enabled(Level::Error, "tarvex_agent_server_new") ? 1 : 0);
      },
      testing::ExitedWithCode(0), testing::IsEmpty());
}

// Installs the logger on a pipe and reads back what was written.
class LoggerOutput : public testing::Test {
 protected:
  // O_CLOEXEC keeps the pipe out of any process the test binary execs, such as a threadsafe death
  // test.
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }

  // The logger must leave fds_[1] before it is closed; otherwise a later write could go to a
  // reused descriptor number.
  void TearDown() override {
    // Leave the logger on a descriptor that stays valid once the pipe is closed.
    install(LoggerConfig{});
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // The logger writes to the pipe's write end; tests read the other end with read_lines.
  void install_on_pipe(LoggerConfig config) { install(config, fds_[1]); }

  // Reads until `expected_lines` lines have arrived or nothing comes for a while.
  std::string read_lines(std::size_t expected_lines) {
    std::string out;
    std::size_t lines = 0;
    char buffer[4096];
    // Newlines are counted across reads, so a line split over two reads counts once. One read can
    // bring more lines than asked for, and all of them are returned.
    while (lines < expected_lines) {
      pollfd ready{fds_[0], POLLIN, 0};
      // If nothing is readable for 5 s, the loop gives up and returns what it has. A missing line
      // therefore shows up as a short string instead of a hang.
      if (::poll(&ready, 1, 5000) != 1) break;
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n' ? 1 : 0;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // fds_[0] is the read end and fds_[1] the write end; both stay -1 until SetUp succeeds.
  int fds_[2] = {-1, -1};
};

// A record passes when its level is no less severe than max_level and its target starts with the
// default prefix. Matching is by plain leading characters: "tarvex_agent_server_new" passes, while
// "tarvex_agent" and "xtarvex_agent_server" do not.
TEST_F(LoggerOutput, FiltersByLevelAndTargetPrefix) {
  struct Case {
    Level max_level;
    Level level;
    std::string target;
    bool written;
  };
  const std::vector<Case> cases = {
      {Level::Info, Level::Error, "tarvex_agent_server_new", true},
      {Level::Info, Level::Warn, "tarvex_agent_server_new", true},
      {Level::Info, Level::Info, "tarvex_agent_server_new::v2::tunnel", true},
      {Level::Info, Level::Debug, "tarvex_agent_server_new", false},
      {Level::Info, Level::Trace, "tarvex_agent_server_new", false},
      {Level::Debug, Level::Debug, "tarvex_agent_server_new::v2::startup", true},
      {Level::Debug, Level::Trace, "tarvex_agent_server_new", false},
      {Level::Trace, Level::Trace, "tarvex_agent_server_new", true},
      {Level::Error, Level::Warn, "tarvex_agent_server_new", false},
      {Level::Trace, Level::Error, "common::device_quota", false},
      {Level::Trace, Level::Error, "h2", false},
      {Level::Trace, Level::Error, "tarvex_agent", false},
      {Level::Trace, Level::Error, "xtarvex_agent_server", false},
      {Level::Trace, Level::Error, "tarvex_agent_server", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " at " + std::to_string(static_cast<int>(c.level)) + " under " +
                 std::to_string(static_cast<int>(c.max_level)));
    // The logger is reinstalled for every case, so each case uses its own max_level.
    install_on_pipe({.max_level = c.max_level, .timestamps = false, .color = ColorChoice::Never});
    EXPECT_EQ(enabled(c.level, c.target), c.written);
    write(c.level, c.target, "candidate");
    // A record that always passes marks the end, so a filtered record shows as its absence.
    error("tarvex_agent_server_new", "end");
    const std::string end = "[ERROR tarvex_agent_server_new] end\n";
    const std::string expected = c.written ? format_line(c.level, c.target, "candidate", {}, false, false, kNow) + end : end;
    // A candidate that slipped through despite the filter would arrive before the end marker.
    // Reading one line would then return the candidate instead of "end", and the case fails.
    EXPECT_EQ(read_lines(c.written ? 2 : 1), expected);
  }
}

TEST_F(LoggerOutput, WritesConfiguredLayout) {
  // The "svc" prefix lets "svc::mod" through, and Always forces colour even though the output is a
  // pipe.
  install_on_pipe({.target_prefix = "svc", .timestamps = false, .color = ColorChoice::Always});
  info("svc::mod", "up", {{"n", "2"}});
  EXPECT_EQ(read_lines(1), "\x1b[2m[\x1b[0m\x1b[32mINFO \x1b[0m svc::mod\x1b[2m]\x1b[0m up \x1b[3mn\x1b[0m=2\n");

  // A pipe is not a terminal, so automatic colour stays off; timestamps are on by default.
  install_on_pipe({.target_prefix = "svc", .color = ColorChoice::Auto});
  // The time is floored to whole seconds because the logger truncates. The line must match either
  // before or after, which covers a second boundary crossed while writing.
  const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  warn("svc", "plain");
  const std::string line = read_lines(1);
  const auto after = system_clock::now();
  EXPECT_THAT(line, testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z WARN  svc\] plain)"
                                          "\n"));
  EXPECT_TRUE(line == format_line(Level::Warn, "svc", "plain", {}, true, false, before) ||
              line == format_line(Level::Warn, "svc", "plain", {}, true, false, after))
      << line;
}

// 4 threads write 300 records each. Every record carries its thread and sequence number, so a torn
// or interleaved write breaks either the prefix or the order.
TEST_F(LoggerOutput, ConcurrentRecordsStayWhole) {
  install_on_pipe({.timestamps = false, .color = ColorChoice::Never});
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  // Long enough that a record written in pieces would very likely be split by another thread.
  const std::string payload(400, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &payload] {
      for (int i = 0; i < kRecords; ++i) {
        info("tarvex_agent_server_new", payload, {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
      }
    });
  }
  // Read while writing: the pipe holds far less than everything.
  const std::string out = read_lines(kThreads * kRecords);
  for (std::thread& writer : writers) writer.join();

  // next[t] is the index expected next from thread t. Threads may interleave with each other, but
  // each thread's indices must run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    // A line with no newline means output was cut off, for example by read_lines timing out.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    ++lines;
    int t = -1;
    int i = -1;
    const std::string prefix = "[INFO  tarvex_agent_server_new] " + payload + " thread=";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    // sscanf reads the thread number and index that follow the fixed prefix; anything else in that
    // place fails the count of two.
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;  // Each thread's records arrive whole and in its own order.
    next[t] = i + 1;
  }
  // The per-thread order check cannot see records missing from the end, so the total count catches
  // them.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace tarvex::logging
