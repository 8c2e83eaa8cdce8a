#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "systemd/bus.h"

namespace unitscope::systemd {

// One row of the manager's ListUnits reply. The texts are views into the reply message of the
// UnitList it came from and live as long as that list.
struct UnitEntry {
  std::string_view name;
  std::string_view description;
  std::string_view load_state;
  std::string_view active_state;
  std::string_view sub_state;
  std::string_view followed;
  std::string_view path;
  uint32_t job_id = 0;
  std::string_view job_type;
  std::string_view job_path;
};

// The unit list of one ListUnits call: its rows, read once, point into the reply it keeps, so a
// listing costs no copy of any text.
class UnitList {
 public:
  UnitList(Message reply, std::vector<UnitEntry> rows)
      : reply_(std::move(reply)), rows_(std::move(rows)) {}

  const std::vector<UnitEntry>& rows() const { return rows_; }
  size_t size() const { return rows_.size(); }
  const UnitEntry& operator[](size_t i) const { return rows_[i]; }

 private:
  Message reply_;
  std::vector<UnitEntry> rows_;
};

// The rows of a ListUnits reply; anything but an array of unit rows is an error, and so is a
// reply of more than `most_rows` rows.
Result<UnitList> ReadUnitList(Message reply, size_t most_rows = std::numeric_limits<size_t>::max());

// Manager.ListUnits: one entry per row, in reply order.
Result<UnitList> ListUnits(Bus& bus, size_t most_rows = std::numeric_limits<size_t>::max());

}  // namespace unitscope::systemd
