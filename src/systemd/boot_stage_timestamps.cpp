#include "systemd/boot_stage_timestamps.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "systemd/property_read.h"
#include "systemd/value_text.h"

namespace unitscope::systemd {
namespace {

// A stage's two properties, in the order they are read; both must parse whichever family
// collects, so that a stage is in both families or in neither.
constexpr std::array<std::string_view, 2> kStageTimestamps = {"TimestampMonotonic", "Timestamp"};

}  // namespace

void collectBootStageTimestamps(Bus& bus, metrics::SampleSink& sink,
                                const metrics::baseMetrics& base, const SystemdFamily& family) {
  std::string property;
  for (std::string_view stage : kBootStages) {
    std::optional<double> reported;
    bool complete = true;
    for (std::string_view timestamp : kStageTimestamps) {
      property.assign(stage).append(timestamp);
      auto text = readManagerProperty(bus, property);
      if (!text) {
        complete = false;
        break;
      }
      auto seconds = ParseMicroseconds(StripQuotes(*text));
      complete = complete && seconds.has_value();
      if (timestamp == family.stage_timestamp) reported = seconds;
    }
    if (complete && reported) base.collect(sink, {stage}, *reported);
  }
}

}  // namespace unitscope::systemd
