#include "systemd/boot_stage_timestamps.h"

namespace unitscope::systemd {

void collectBootStageTimestamps(Bus&, metrics::SampleStream&, const metrics::baseMetrics&,
                                std::string_view) {}

}  // namespace unitscope::systemd
