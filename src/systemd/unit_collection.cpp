#include "systemd/unit_collection.h"

#include <deque>
#include <utility>

#include "systemd/property_pipeline.h"

namespace unitscope::systemd {

void collectUnitMetric(Bus& bus, metrics::SampleStream& sink, const metrics::baseMetrics& base,
                       std::string_view family_name, const UnitEntry& unit) {
  const SystemdFamily* family = FindSystemdFamily(family_name);
  if (family == nullptr) return;
  collectUnitMetrics(bus, sink, base, *family, {unit}, 1);
}

void collectUnitMetrics(Bus& bus, metrics::SampleStream& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window) {
  // Plans of the steps asked for but not yet delivered; at most `window` of them.
  std::deque<UnitRead> plans;
  auto request = [&](size_t i) {
    plans.push_back(PlanUnitRead(family, units[i]));
    return std::exchange(plans.back().request, std::nullopt);
  };
  auto deliver = [&](size_t i, const Result<Value>* reply) {
    UnitRead plan = std::move(plans.front());
    plans.pop_front();
    for (Reading& reading : plan.immediate) {
      base.collect(sink, std::move(reading.labels), reading.value);
    }
    // A failed read, or a value of another type, leaves the sample out without a word.
    if (reply == nullptr || !reply->ok() || plan.decode == nullptr) return;
    if (auto reading = plan.decode(units[i], reply->value())) {
      base.collect(sink, std::move(reading->labels), reading->value);
    }
  };
  ReadProperties(bus, units.size(), window, request, deliver);
}

}  // namespace unitscope::systemd
