#include "systemd/unit_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

Error ReplyError(int r) {
  return Error{fmt::format("read ListUnits reply: {}", std::strerror(-r))};
}

}  // namespace

Result<UnitList> ReadUnitList(Message reply, size_t most_rows) {
  int r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)");
  if (r <= 0) return ReplyError(r < 0 ? r : -EBADMSG);
  // A host's unit count changes little from one listing to the next, and a scrape lists the
  // units 18 times: room for the last count and a little more saves growing the rows each time.
  static std::atomic<size_t> last_count{512};
  std::vector<UnitEntry> units;
  // Bounded, so that one huge listing does not make every later one reserve as much.
  constexpr size_t kMostReserved = 65536;
  units.reserve(std::min(last_count.load(std::memory_order_relaxed) + 64, kMostReserved));
  for (;;) {
    const char* text[9] = {};
    uint32_t job_id = 0;
    r = sd_bus_message_read(reply.get(), "(ssssssouso)", &text[0], &text[1], &text[2], &text[3],
                            &text[4], &text[5], &text[6], &job_id, &text[7], &text[8]);
    if (r < 0) return ReplyError(r);
    if (r == 0) break;
    if (units.size() == most_rows) {
      return Error{fmt::format("read ListUnits reply: more than {} units", most_rows)};
    }
    units.push_back(UnitEntry{text[0], text[1], text[2], text[3], text[4], text[5], text[6], job_id,
                              text[7], text[8]});
  }
  r = sd_bus_message_exit_container(reply.get());
  if (r < 0) return ReplyError(r);
  // A bounded listing is a user manager's, far smaller than the system's that the hint is for.
  if (most_rows == std::numeric_limits<size_t>::max()) {
    last_count.store(units.size(), std::memory_order_relaxed);
  }
  return UnitList(std::move(reply), std::move(units));
}

Result<UnitList> ListUnits(Bus& bus, size_t most_rows) {
  const std::string destination(kSystemdBusName);
  const std::string path(kManagerPath);
  const std::string interface(kManagerInterface);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, destination.c_str(), path.c_str(),
                                         interface.c_str(), "ListUnits");
  if (r < 0) return Error{ErrorText(nullptr, r)};
  Message call(raw);
  auto called = CallMethod(bus, call.get());
  if (!called) return called.error();
  return ReadUnitList(std::move(*called), most_rows);
}

}  // namespace unitscope::systemd
