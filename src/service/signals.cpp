/*
 * Turns signals into ordinary function calls through a pipe: the handler writes the signal's
 * number and the thread in HandleSignals blocks reading it, so logging and the callbacks run
 * outside signal context. SIGHUP keeps that loop going, while SIGINT or SIGTERM ends it.
 * OneShotEvent works apart from the pipe, as a flag under a mutex that threads can wait on.
 */
#include "service/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "logging/logger.h"

namespace unitscope::service {
namespace {

// The handler only writes the signal number here; the watcher reads it. Both ends stay open for
// the life of the process, so a late handler never writes into a reused descriptor.
int signal_pipe[2] = {-1, -1};

void OnSignal(int number) {
  // The interrupted code may be about to read errno, which the calls below can change.
  int saved = errno;
  if (number != SIGHUP) {
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, nullptr);
    ::sigaction(SIGTERM, &restore, nullptr);
  }
  unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] ssize_t written = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

std::string_view Describe(int number) {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void SubscribeSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
      logging::Logf(logging::Level::kError, "signal watcher: pipe: {}", std::strerror(errno));
      return;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Holds these signals back while the handler runs, so its byte is written before a second
    // SIGTERM can end the process.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
  });
}

void HandleSignals(const std::function<void()>& stop, const std::function<void()>& reload) {
  SubscribeSignals();
  // Still -1 when pipe2 failed; no handler was installed then, so the signals keep their earlier
  // action.
  if (signal_pipe[0] < 0) return;
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(signal_pipe[0], &byte, 1);
    if (n == 1 && byte == SIGHUP) {
      logging::Log(logging::Level::kInfo, "service received signal: hangup, reloading");
      if (reload) reload();
      continue;
    }
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  logging::Logf(logging::Level::kInfo, "service received signal: {}", Describe(byte));
  stop();
}

void OneShotEvent::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void OneShotEvent::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate lets a Wait that comes after Close return at once, and sees through spurious
  // wake-ups.
  cv_.wait(lock, [&] { return closed_; });
}

}  // namespace unitscope::service
