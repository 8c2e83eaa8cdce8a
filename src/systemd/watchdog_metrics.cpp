#include "systemd/watchdog_metrics.h"

#include <string>

#include "systemd/property_read.h"
#include "systemd/property_text.h"

namespace unitscope::systemd {
namespace {

// The manager property behind each device family.
std::string_view DeviceProperty(std::string_view family_name) {
  if (family_name == "systemd_watchdog_runtime_seconds") return "RuntimeWatchdogUSec";
  if (family_name == "systemd_watchdog_last_ping_time_seconds") return "WatchdogLastPingTimestamp";
  if (family_name == "systemd_watchdog_last_ping_monotonic_seconds") {
    return "WatchdogLastPingTimestampMonotonic";
  }
  return {};
}

}  // namespace

void collectWatchdogMetrics(Bus& bus, metrics::SampleStream& sink, const metrics::baseMetrics& base,
                            std::string_view family_name) {
  auto device_text = readManagerProperty(bus, "WatchdogDevice");
  if (!device_text) return;
  const std::string device = StripQuotes(*device_text);

  if (family_name == "systemd_watchdog_enabled") {
    base.collect(sink, {}, device.empty() ? 0 : 1);
    return;
  }
  if (device.empty()) return;
  const std::string_view property = DeviceProperty(family_name);
  if (property.empty()) return;

  auto text = readManagerProperty(bus, property);
  if (!text) return;
  auto seconds = ParseMicroseconds(*text);
  if (!seconds) return;
  base.collect(sink, {device}, *seconds);
}

}  // namespace unitscope::systemd
