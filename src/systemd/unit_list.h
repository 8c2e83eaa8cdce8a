#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "systemd/bus.h"

namespace unitscope::systemd {

// One row of the manager's ListUnits reply.
struct UnitEntry {
  std::string name;
  std::string description;
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string followed;
  std::string path;
  uint32_t job_id = 0;
  std::string job_type;
  std::string job_path;
};

// Manager.ListUnits: one entry per row, in reply order.
Result<std::vector<UnitEntry>> ListUnits(Bus& bus);

}  // namespace unitscope::systemd
