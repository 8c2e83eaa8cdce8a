#pragma once

#include <array>
#include <string_view>

#include "metrics/base_metrics.h"
#include "metrics/sample.h"
#include "systemd/bus.h"
#include "systemd/family_table.h"

namespace unitscope::systemd {

// The manager's boot stages, in the order their samples are read and written.
inline constexpr std::array<std::string_view, 18> kBootStages = {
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

// The boot timeline, stage by stage, from the manager's timestamp properties. A read that fails
// (the manager has no such property is no failure) leaves its stage out and prints the family's
// failure line, once per collection.
void collectBootStageTimestamps(Bus& bus, metrics::SampleSink& sink,
                                const metrics::baseMetrics& base, const SystemdFamily& family);

}  // namespace unitscope::systemd
