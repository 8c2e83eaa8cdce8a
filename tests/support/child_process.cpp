/*
 * Runs what a test cannot do inside its own process and puts back what it changes around it.
 * ChildProcess executes a program and keeps its pid until Wait or Stop has reaped it, while
 * RunForked calls a function in a copy of the process and reads its report from a pipe before
 * taking its status. ReadLine takes one line from a descriptor under a deadline. TempDir and
 * ScopedEnv undo their effect in their destructors.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace unitscope::test {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Stop();
}

std::string ChildProcess::Start(const std::vector<std::string>& argv,
                                const std::string& output_file, int stdout_fd, int extra_fd) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return "fork: " + std::string(std::strerror(errno));
  if (pid == 0) {
    // A test runner killed on a timeout must not leave its daemons behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent pid shows it.
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null_fd < 0 || out_fd < 0) _exit(127);
    // Moved to 10 or above so that the dup2 calls onto 0, 1 and 2 cannot overwrite it.
    if (extra_fd >= 0 && extra_fd != 3) {
      int moved = fcntl(extra_fd, F_DUPFD_CLOEXEC, 10);
      if (moved < 0) _exit(127);
      extra_fd = moved;
    }
    dup2(null_fd, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : out_fd, 1);
    dup2(out_fd, 2);
    if (extra_fd >= 0) {
      if (extra_fd == 3) {
        // dup2(3, 3) would change nothing and leave close-on-exec set, so the flag is cleared
        // directly.
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(extra_fd, 3);
      }
    }
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  pid_ = pid;
  return "";
}

int ChildProcess::Wait() {
  int status = -1;
  if (pid_ <= 0) return status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgotten once reaped: the kernel may reuse the number, and Stop would then signal a stranger.
  pid_ = -1;
  return status;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  return std::exchange(fd_, -1);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool ReadLine(int fd, int timeout_ms, std::string& line) {
  line.clear();
  // A fixed deadline keeps interruptions and slow bytes from extending the wait: of 1000 ms, poll
  // gets 700 after 300 have passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c = 0;
    // One byte at a time, so that what follows the newline stays in the descriptor for the next
    // call.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

ForkedRun RunForked(const std::function<int(int report_fd)>& body) {
  ForkedRun run;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    run.report = "pipe: " + std::string(std::strerror(errno));
    return run;
  }
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  // Text still buffered would be copied by fork and written by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    run.report = "fork: " + std::string(std::strerror(errno));
    return run;
  }
  if (pid == 0) {
    read_end.reset();
    int code = body(write_end.get());
    std::fflush(nullptr);
    _exit(code);
  }
  // While the parent holds a write end, the loop below would never see the end of the report.
  write_end.reset();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.report.append(buffer, static_cast<size_t>(n));
  }
  // Reaped after the pipe is drained, since a child blocked on a full pipe could not exit.
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/unitscope-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv replaces it; had_value_ tells an empty old value from an unset one.
  if (const char* old = std::getenv(name_.c_str())) {
    had_value_ = true;
    old_value_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace unitscope::test
