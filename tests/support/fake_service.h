#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace unitscope::test {

// The fake's own control object, answered on every connection and never counted.
inline constexpr const char* kFakeControlPath = "/org/unitscope/Fake";
inline constexpr const char* kFakeControlInterface = "org.unitscope.Fake";

// Runs tests/support/fake_bus_service with a scenario (see that file for its form) on the bus of
// $DBUS_SYSTEM_BUS_ADDRESS, and stops it when the object goes.
class FakeService {
 public:
  // `dir` holds the scenario file and the call log; it must outlive the service. Without a call
  // log only CallCount() tells what was served.
  FakeService(const nlohmann::json& scenario, const std::string& dir, bool log_calls = true);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Empty once the fake owns its names (and listens); else what went wrong.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // Every call served so far, in order: "ListUnits" or "Get <path> <interface> <property>".
  std::vector<std::string> Calls() const;
  // Forgets the calls logged so far.
  void ClearCalls() const;
  // The number of calls served so far, asked over the bus from the fake itself.
  uint64_t CallCount() const;
  // From now on the fake answers no call (the control methods aside) until Resume.
  bool Hang() const { return Control("Hang"); }
  bool Resume() const { return Control("Resume"); }
  // Ends the fake now, as a crashing service would go.
  void Stop() { process_.Stop(); }

 private:
  // Calls a control method of the fake over the bus; false when that failed.
  bool Control(const char* member, uint64_t* count = nullptr) const;

  std::string call_log_;
  std::string first_name_;
  std::string error_;
  ChildProcess process_;
};

// Where the fake program is built.
std::string FakeBusServicePath();

}  // namespace unitscope::test
