#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace unitscope::test {

// A child process that is terminated and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Starts argv[0] (a path) with stdin from /dev/null, stdout and stderr into `output_file`
  // (appended), and `extra_fd` of the parent as fd 3 of the child when it is not -1.
  // Returns an error text, empty on success.
  std::string Start(const std::vector<std::string>& argv, const std::string& output_file,
                    int stdout_fd = -1, int extra_fd = -1);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // SIGTERM, then wait for it.
  void Stop();
  // Waits for the process to end by itself; its wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
};

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads one line from `fd`, waiting at most `timeout_ms` in all; false on timeout or end.
bool ReadLine(int fd, int timeout_ms, std::string& line);

// How a forked copy of this process ended, and what it wrote to its report descriptor.
struct ForkedRun {
  int status = -1;  // as waitpid gives it
  std::string report;
};

// Runs `body` in a forked copy of this process (no exec) and returns its exit code and what it
// wrote to `report_fd`. For what only a child may change: its standard error, its mount
// namespace. The body must not use gtest assertions; it reports instead.
ForkedRun RunForked(const std::function<int(int report_fd)>& body);

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace unitscope::test
