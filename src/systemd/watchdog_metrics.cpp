#include "systemd/watchdog_metrics.h"

namespace unitscope::systemd {

void collectWatchdogMetrics(Bus&, metrics::SampleStream&, const metrics::baseMetrics&,
                            std::string_view) {}

}  // namespace unitscope::systemd
