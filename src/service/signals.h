#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace unitscope::service {

// Starts catching SIGINT, SIGTERM and SIGHUP, once per process. Until then all keep their
// default action (signals are never blocked), and the first caught SIGINT or SIGTERM restores
// theirs, so a second one ends the process at once.
void SubscribeSignals();

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending the
// process: the log file may be a FIFO, standard output may be piped into a program that exits.
void IgnoreBrokenPipes();

// The signal watcher: subscribes if that has not happened yet, calls reload (when given) for
// each SIGHUP, and for the first SIGINT or SIGTERM logs it and calls stop once.
void HandleSignals(const std::function<void()>& stop, const std::function<void()>& reload = {});

// An event that is closed at most once and never reopened; closing wakes every waiter.
class OneShotEvent {
 public:
  void Close();
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace unitscope::service
