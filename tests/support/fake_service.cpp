/*
 * Launches a fake bus service as a child process and talks to it in two ways: through files in the
 * given directory and through control calls over the bus. The constructor writes the scenario,
 * starts the child and waits for its ready line, so error_ holds the outcome once it returns.
 * Served calls are read back from the log file, while control calls open a new bus connection each
 * time and address the first name of the scenario.
 */
#include "support/fake_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace unitscope::test {
namespace {

constexpr int kStartTimeoutMs = 20000;

// Numbers the file stems, so two fakes of one process sharing a directory use fake-0.* and
// fake-1.* and keep their logs apart.
std::atomic<int> sequence{0};

}  // namespace

std::string FakeBusServicePath() {
  return std::string(UNITSCOPE_BUILD_DIR) + "/tests/fake_bus_service";
}

FakeService::FakeService(const nlohmann::json& scenario, const std::string& dir, bool log_calls) {
  const std::string stem = dir + "/fake-" + std::to_string(sequence++);
  call_log_ = stem + ".calls";
  std::ofstream(call_log_, std::ios::trunc).flush();
  std::ofstream(stem + ".json") << scenario.dump();
  // With "bus" false first_name_ stays empty, and Control() then returns false without connecting.
  if (scenario.value("bus", true)) {
    first_name_ = scenario.value("names", nlohmann::json::array({"org.freedesktop.systemd1"}))
                      .at(0)
                      .get<std::string>();
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  std::vector<std::string> argv = {FakeBusServicePath(), stem + ".json"};
  if (log_calls) argv.push_back(call_log_);
  error_ = process_.Start(argv, stem + ".log", write_end.get());
  if (!error_.empty()) return;
  // The parent drops its own write end, since the read below could not see end of file from a dead
  // child while this copy stayed open.
  write_end.reset();
  std::string line;
  if (!ReadLine(read_end.get(), kStartTimeoutMs, line) || line != "ready") {
    error_ = "fake_bus_service did not start; see " + stem + ".log";
  }
}

FakeService::~FakeService() {
  process_.Stop();
}

std::vector<std::string> FakeService::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(call_log_);
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void FakeService::ClearCalls() const {
  std::ofstream(call_log_, std::ios::trunc).flush();
}

uint64_t FakeService::CallCount() const {
  uint64_t count = 0;
  Control("CallCount", &count);
  // A failed control call also gives 0, as nothing has written to count.
  return count;
}

bool FakeService::Control(const char* member, uint64_t* count) const {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return false;
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr || first_name_.empty()) return false;
  sd_bus_set_address(raw, address);
  sd_bus_set_bus_client(raw, 1);
  if (sd_bus_start(raw) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const bool ok = sd_bus_call_method(raw, first_name_.c_str(), kFakeControlPath,
                                     kFakeControlInterface, member, &error, &reply, "") >= 0;
  if (ok && count != nullptr) sd_bus_message_read(reply, "t", count);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return ok;
}

}  // namespace unitscope::test
