#pragma once

#include "metrics/registry.h"

namespace unitscope::systemd {

// Creates every collector and registers it, in the order a gather runs them: the nine resolver
// collectors, then the systemd families in table order.
void RegisterCollectors(metrics::Registry& registry);

// The nine systemd-resolved collectors, in their registration order.
void RegisterResolvedCollectors(metrics::Registry& registry);

}  // namespace unitscope::systemd
