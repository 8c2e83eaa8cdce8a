#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace unitscope::test {

// Runs a program with its standard output and standard error kept apart in files, for tests
// that look at both and at how the process ended. Kills and reaps it when the object goes.
class ProcessRunner {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is a path
    std::vector<std::string> env;   // "NAME=value", added to (or replacing in) this environment
    // As root: a private mount namespace in which /run/systemd is an empty tmpfs, so nothing
    // reaches the machine's systemd through its private socket.
    bool hide_systemd = true;
    // As root: this directory's content laid over /etc, read-only, in a private mount namespace,
    // so that a test can give the program files at fixed paths without touching the machine.
    std::string etc_layer;
    // As root: /var/log is a directory of this runner's own (VarLog()), so that the exporter's
    // default log file stays out of the machine's /var/log and the test can read it.
    bool private_var_log = true;
  };

  ProcessRunner();
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;
  ~ProcessRunner();

  // Empty on success, else what went wrong.
  std::string Start(const Options& options);
  pid_t pid() const { return pid_; }

  void Signal(int number) const;
  // The wait status once the process ended; nothing if it still runs at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // What the program sees as /var/log when it has a private one; a test may fill it before
  // Start.
  const std::string& VarLog() const { return var_log_; }
  // Whether the running program sees VarLog() as /var/log (only as root).
  bool HasPrivateVarLog() const { return private_var_log_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Poll until the output holds the text; false at the timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  std::string var_log_;
  bool private_var_log_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The names of a process's threads, as /proc shows them (at most 15 characters each).
std::vector<std::string> ThreadNames(pid_t pid);

}  // namespace unitscope::test
