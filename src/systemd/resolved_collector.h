#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "metrics/global_registry.h"
#include "systemd/bus.h"
#include "systemd/value.h"

namespace unitscope::systemd {

// One row of the resolver's family table: the statistic it reports and the member that gives it.
struct ResolvedFamily {
  std::string_view name;
  std::string_view help;
  size_t statistic;  // 0 cache, 1 transaction, 2 DNSSEC: the order in which they are read
  size_t member;
};

// The nine resolver families, in registration order.
const std::vector<ResolvedFamily>& ResolvedFamilies();

struct ResolvedCollectorOptions {
  // Where a collection reaches systemd-resolved: the system bus; tests point it at a private one.
  BusTarget connect{};
  // Reads nothing, and says nothing, while systemd-resolved is neither on the bus nor
  // activatable ("resolved: auto").
  bool only_when_present = false;
};

// The collector of one systemd-resolved statistic. Every Collect opens its own system-bus
// connection, reads the three statistics in order and emits at most one sample.
class ResolvedCollector : public metrics::Metric {
 public:
  ResolvedCollector(std::shared_ptr<const metrics::baseMetrics> base, const ResolvedFamily& family,
                    ResolvedCollectorOptions options);

  void Collect(metrics::SampleSink& sink) override;
  std::string_view Name() const override { return family.name; }

 private:
  void CollectFrom(Bus& bus, metrics::SampleSink& sink) const;

  std::shared_ptr<const metrics::baseMetrics> base;
  const ResolvedFamily& family;
  ResolvedCollectorOptions options;
};

// The collector of the family of that name; a name that is not in the table, or any label, is a
// registration error.
Result<std::shared_ptr<ResolvedCollector>> NewResolvedCollector(
    std::string name, std::string help, std::vector<std::string> labels,
    ResolvedCollectorOptions options = {});

// The members of one statistics structure ("org.freedesktop.resolve1.Manager.CacheStatistics"),
// in order. Anything but a structure of unsigned 64-bit members is an error.
Result<std::vector<double>> ReadStatistics(Bus& bus, std::string_view property);
// The same for a value already read.
Result<std::vector<double>> StatisticsMembers(const Value& value, std::string_view property);

// The nine resolver collectors, in registration order.
void RegisterResolvedCollectors(metrics::Registry& registry,
                                const ResolvedCollectorOptions& options = {});

}  // namespace unitscope::systemd
