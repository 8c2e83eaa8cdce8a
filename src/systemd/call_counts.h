#pragma once

#include <memory>

#include <systemd/sd-bus.h>

#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "metrics/global_registry.h"

namespace unitscope::systemd {

// Whom a call went to: systemd-resolved, the bus daemon itself (asked whether resolved is there;
// not counted: it is neither peer's load), or the manager (everything else this exporter calls).
enum class CallPeer { kSystemd, kResolved, kBusDaemon };
enum class CallResult { kOk, kError, kTimeout };

// The peer of a method call, from its destination.
CallPeer PeerOf(sd_bus_message* call);

// Counts one call that was sent and ended so, since the process started.
void CountCall(CallPeer peer, CallResult result);

// unitscope_dbus_calls_total{peer,result}: the counts, every combination always present.
class DbusCallMetrics : public metrics::Metric {
 public:
  DbusCallMetrics();
  void Collect(metrics::SampleSink& sink) override;
  bool RunsPastDeadline() const override { return true; }

 private:
  std::shared_ptr<const metrics::baseMetrics> calls_;
};

}  // namespace unitscope::systemd
