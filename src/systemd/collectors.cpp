#include "systemd/collectors.h"

#include "systemd/systemd_metric.h"

namespace unitscope::systemd {

void RegisterCollectors(metrics::Registry& registry) {
  RegisterResolvedCollectors(registry);
  RegisterSystemdFamilies(registry);
}

}  // namespace unitscope::systemd
