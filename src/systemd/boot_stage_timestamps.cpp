#include "systemd/boot_stage_timestamps.h"

#include <array>
#include <string>

#include "systemd/property_read.h"
#include "systemd/property_text.h"

namespace unitscope::systemd {
namespace {

constexpr std::array<std::string_view, 18> kBootStages = {
    "Finish",
    "Firmware",
    "Loader",
    "Kernel",
    "InitRD",
    "InitRDGeneratorsStart",
    "InitRDGeneratorsFinish",
    "InitRDSecurityStart",
    "InitRDSecurityFinish",
    "InitRDUnitsLoadStart",
    "InitRDUnitsLoadFinish",
    "GeneratorsStart",
    "GeneratorsFinish",
    "SecurityStart",
    "SecurityFinish",
    "Userspace",
    "UnitsLoadStart",
    "UnitsLoadFinish",
};

}  // namespace

void collectBootStageTimestamps(Bus& bus, metrics::SampleStream& sink,
                                const metrics::baseMetrics& base, std::string_view family_name) {
  const bool monotonic = family_name == "systemd_boot_monotonic_seconds";
  if (!monotonic && family_name != "systemd_boot_time_seconds") return;

  for (std::string_view stage : kBootStages) {
    // Both properties are read and must parse whichever family collects, so a stage is in both
    // families or in neither.
    auto monotonic_text = readManagerProperty(bus, std::string(stage) + "TimestampMonotonic");
    if (!monotonic_text) continue;
    auto wall_text = readManagerProperty(bus, std::string(stage) + "Timestamp");
    if (!wall_text) continue;
    auto monotonic_seconds = ParseMicroseconds(StripQuotes(*monotonic_text));
    if (!monotonic_seconds) continue;
    auto wall_seconds = ParseMicroseconds(StripQuotes(*wall_text));
    if (!wall_seconds) continue;
    base.collect(sink, {std::string(stage)}, monotonic ? *monotonic_seconds : *wall_seconds);
  }
}

}  // namespace unitscope::systemd
