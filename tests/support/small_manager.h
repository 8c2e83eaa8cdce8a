#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace unitscope::test {

// The fake manager's scenario of the hung-peer tests: `units` services u0.service, u1.service,
// ..., service i with TasksCurrent i + 1 and NRestarts i, so that a cut is seen in what each
// family still has; with `hang_after`, the manager stops answering after that many calls.
inline nlohmann::json SmallManager(size_t units, std::optional<int64_t> hang_after = std::nullopt) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < units; ++i) {
    list.push_back({{"name", "u" + std::to_string(i) + ".service"},
                    {"properties",
                     {{"org.freedesktop.systemd1.Service",
                       {{"TasksCurrent", {{"t", i + 1}}}, {"NRestarts", {{"u", i}}}}}}}});
  }
  nlohmann::json scenario = {{"units", list}};
  if (hang_after) scenario["hang_after"] = *hang_after;
  return scenario;
}

}  // namespace unitscope::test
