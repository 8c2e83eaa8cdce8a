#include "systemd/collectors.h"

namespace unitscope::systemd {

void RegisterCollectors(metrics::Registry& registry, const CollectorOptions& options) {
  RegisterResolvedCollectors(registry, options.resolved);
  RegisterSystemdFamilies(registry, options.systemd);
}

}  // namespace unitscope::systemd
