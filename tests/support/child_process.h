// A child process for end-to-end tests: started with its own environment, its standard error
// collected, waited for by event (a line appearing, the exit) with a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::testing {

class ChildProcess {
 public:
  // `env` replaces the whole environment (PATH and HOME are added when missing).
  ChildProcess(std::string path, std::vector<std::string> args, std::map<std::string, std::string> env);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard error holds `text`; false on timeout or when the child exited first.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
  // The same for standard output.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit: the exit status (-signal when killed), or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text();
  std::string stdout_text();
  void kill(int signal = 9);
  pid_t pid() const { return pid_; }

 private:
  void collect(int fd, std::string* into);
  bool wait_for(const std::string& output, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string stderr_;
  std::string stdout_;
  int open_pipes_ = 2;
  std::optional<int> exit_status_;
  std::thread waiter_;
  std::thread stderr_reader_;
  std::thread stdout_reader_;
};

// A port on 127.0.0.1 that was free a moment ago (bound to 0 and released).
int free_port();

// The build tree (TARVEX_BUILD_DIR in the environment overrides the one configured).
std::string build_dir();
// The source tree, for scripts that tests run.
std::string source_dir();

}  // namespace tarvex::testing
