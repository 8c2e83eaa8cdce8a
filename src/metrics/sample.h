#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/result.h"
#include "metrics/desc.h"

namespace unitscope::metrics {

enum class Kind { kCounter, kGauge, kUntyped };

// "counter", "gauge" or "untyped", as the text format names the type.
const char* KindName(Kind kind);

// One constant sample, without timestamp, as a collector hands it to the gather: it refers to
// its descriptor and label values (in the descriptor's label order) and is good only while the
// call that hands it over runs. The gather copies what it keeps.
struct Sample {
  const Desc* desc = nullptr;
  Kind kind = Kind::kGauge;
  std::span<const std::string_view> label_values;
  double value = 0;
};

// How one collection went, as its collector tells its sink; each outcome says more than the one
// before it.
enum class Outcome {
  kSucceeded,      // every call it made was answered
  kFailed,         // a call failed, or went unanswered for its whole timeout
  kCutByDeadline,  // the scrape's deadline ended a wait, or kept a connection or call from starting
};

// How one collector of the exporter's own list did in one gather.
struct CollectorRun {
  std::string_view name;  // the collector's Name(), which outlives the gather
  double seconds = 0;
  Outcome outcome = Outcome::kSucceeded;
};

// Refuses label values that do not fit the descriptor.
Result<Sample> NewConstSample(const Desc& desc, Kind kind,
                              std::span<const std::string_view> label_values, double value);

// The sample sink of one gather. Emit hands one sample to the gather there and then: the sample
// is checked and filed before Emit returns, on the collector's own thread. A descriptor must
// outlive the gather it is emitted into (collectors hold theirs for their whole life).
class SampleSink {
 public:
  using Clock = std::chrono::steady_clock;

  virtual void Emit(const Sample& sample) = 0;
  // When the gather answers with what it has: collectors make no call after it and give up the
  // calls they have in flight, so that an answer comes while the client still waits for it.
  virtual Clock::time_point Deadline() const { return Clock::time_point::max(); }
  bool Expired() const { return Clock::now() >= Deadline(); }
  // Takes how the collection went. One that tells nothing succeeded; of several outcomes told,
  // the one that says most holds.
  virtual void NoteOutcome(Outcome) {}
  // How the collectors that ran before this one in the gather did, in the order they ran; empty
  // outside the exporter's own list.
  virtual std::span<const CollectorRun> EarlierRuns() const { return {}; }

 protected:
  ~SampleSink() = default;
};

}  // namespace unitscope::metrics
