#include "systemd/collectors.h"

namespace unitscope::systemd {

// The resolver collectors are not built yet; the slot keeps their place ahead of the systemd
// families.
void RegisterResolvedCollectors(metrics::Registry&) {}

}  // namespace unitscope::systemd
