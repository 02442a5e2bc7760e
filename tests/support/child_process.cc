// Child processes for end-to-end tests.
#include "child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace tarvex::testing {

ChildProcess::ChildProcess(std::string path, std::vector<std::string> args, std::map<std::string, std::string> env) {
  int err_pipe[2];
  int out_pipe[2];
  if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);

  for (const char* inherited : {"PATH", "HOME"}) {
    if (!env.contains(inherited) && std::getenv(inherited)) env[inherited] = std::getenv(inherited);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(err_pipe[1]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(err_pipe[0]);
    close(out_pipe[0]);
    throw std::runtime_error("could not start " + path);
  }
  waiter_ = std::thread([this] {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    changed_.notify_all();
  });
  stderr_reader_ = std::thread([this, fd = err_pipe[0]] { collect(fd, &stderr_); });
  stdout_reader_ = std::thread([this, fd = out_pipe[0]] { collect(fd, &stdout_); });
}

void ChildProcess::collect(int fd, std::string* into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  --open_pipes_;
  changed_.notify_all();
}

ChildProcess::~ChildProcess() {
  kill(SIGKILL);
  if (waiter_.joinable()) waiter_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_reader_.joinable()) stdout_reader_.join();
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(stderr_, text, timeout);
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(stdout_, text, timeout);
}

bool ChildProcess::wait_for(const std::string& output, const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return output.find(text) != std::string::npos || open_pipes_ == 0; }) &&
         output.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The exit is known once the waiter has reaped the child and both pipes are drained.
  changed_.wait_for(lock, timeout, [&] { return exit_status_.has_value() && open_pipes_ == 0; });
  return exit_status_;
}

std::string ChildProcess::stderr_text() {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string ChildProcess::stdout_text() {
  std::lock_guard lock(mu_);
  return stdout_;
}

void ChildProcess::kill(int signal) {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signal);  // not yet reaped: the pid is still ours
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string build_dir() {
  const char* dir = std::getenv("TARVEX_BUILD_DIR");
  return dir ? dir : TARVEX_BUILD_DIR;
}

std::string source_dir() { return TARVEX_SOURCE_DIR; }

}  // namespace tarvex::testing
