#include "systemd/boot_stage_timestamps.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.h"
#include "systemd/collectors.h"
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
  // The first read that failed: one line per scrape, however many reads fail after it.
  std::optional<Error> failed;
  for (std::string_view stage : kBootStages) {
    std::optional<double> reported;
    bool complete = true;
    for (std::string_view timestamp : kStageTimestamps) {
      property.assign(stage).append(timestamp);
      auto text = readManagerPropertyIfKnown(bus, property);
      if (!text && !failed) failed = text.error();
      // A stage this systemd does not know is left out without a word.
      if (!text || !*text) {
        complete = false;
        break;
      }
      auto seconds = ParseMicroseconds(StripQuotes(**text));
      complete = complete && seconds.has_value();
      if (timestamp == family.stage_timestamp) reported = seconds;
    }
    if (complete && reported) base.collect(sink, {stage}, *reported);
  }
  if (failed) {
    PrintCollectorLine(
        fmt::format("could not get boot stage timestamps from dbus: {}\n", failed->text));
    // Also a reply that cannot be read, which the connection does not know of.
    sink.NoteOutcome(OutcomeOf(*failed));
  }
}

}  // namespace unitscope::systemd
