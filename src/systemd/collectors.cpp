#include "systemd/collectors.h"

#include <cstdio>

namespace unitscope::systemd {

void RegisterCollectors(metrics::Registry& registry, const CollectorOptions& options) {
  RegisterResolvedCollectors(registry, options.resolved);
  RegisterSystemdFamilies(registry, options.systemd);
}

void PrintCollectorLine(std::string_view line) {
  // One write per line, so lines of concurrent scrapes do not interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace unitscope::systemd
