/*
 * Reports the manager's watchdog settings as samples, reading the device first because it decides
 * whether the other properties are read at all.
 */
#include "systemd/watchdog_metrics.h"

#include <string>

#include "systemd/property_read.h"
#include "systemd/value_text.h"

namespace unitscope::systemd {

void collectWatchdogMetrics(Bus& bus, metrics::SampleSink& sink, const metrics::baseMetrics& base,
                            const SystemdFamily& family) {
  auto device_text = readManagerProperty(bus, "WatchdogDevice");
  if (!device_text) return;
  const std::string device = StripQuotes(*device_text);

  // Without a device this family still reports 0, while the others below emit no sample.
  if (family.kind == FamilyKind::kWatchdogEnabled) {
    base.collect(sink, {}, device.empty() ? 0 : 1);
    return;
  }
  if (device.empty()) return;
  auto text = readManagerProperty(bus, family.manager_property);
  if (!text) return;
  // Text that does not parse yields no sample rather than a zero.
  auto seconds = ParseMicroseconds(*text);
  if (!seconds) return;
  base.collect(sink, {device}, *seconds);
}

}  // namespace unitscope::systemd
