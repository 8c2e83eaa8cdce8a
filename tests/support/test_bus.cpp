/*
 * Writes a bus configuration and the service files into the scratch directory, starts dbus-daemon
 * on them and waits for the address it prints. A failed mkdir, pipe, start or address read sets
 * the error and returns before the environment is touched.
 */
#include "support/test_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace unitscope::test {
namespace {

constexpr int kStartTimeoutMs = 20000;

std::string Config(const std::string& socket, const std::string& services) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" +
         services + R"(</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

TestBus::TestBus(const std::vector<ActivatableService>& activatable) {
  const std::string services = dir() + "/services";
  if (::mkdir(services.c_str(), 0755) != 0) {
    error_ = std::string("mkdir: ") + std::strerror(errno);
    return;
  }
  for (const ActivatableService& service : activatable) {
    std::string exec;
    // Joins with single blanks and none in front: /bin/x and -v give "/bin/x -v".
    for (const std::string& arg : service.argv) exec += (exec.empty() ? "" : " ") + arg;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon starts.
    std::ofstream(services + "/" + service.name + ".service")
        << "[D-BUS Service]\nName=" << service.name << "\nExec=" << exec << "\n";
  }
  const std::string config = dir() + "/bus.conf";
  std::ofstream(config) << Config(dir() + "/system_bus_socket", services);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  error_ = daemon_.Start(
      {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"},
      dir() + "/dbus-daemon.log", -1, write_end.get());
  if (!error_.empty()) return;
  // While this process holds a write end, the pipe gives no end of file, and a daemon that dies
  // early would go unnoticed until the timeout.
  write_end.reset();
  // The daemon prints its address once it listens.
  if (!ReadLine(read_end.get(), kStartTimeoutMs, address_) || address_.empty()) {
    error_ = "dbus-daemon did not start; see " + dir() + "/dbus-daemon.log";
    return;
  }
  env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);
}

TestBus::~TestBus() {
  // The override ends before the daemon stops, so that it does not outlast the bus it names.
  env_.reset();
  daemon_.Stop();
}

}  // namespace unitscope::test
