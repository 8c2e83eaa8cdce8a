#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/desc.h"
#include "metrics/sample.h"

namespace unitscope::metrics::testing {

// A sample that owns its descriptor and label values, built without the checks of
// NewConstSample so that broken samples can be fed to the gather too.
struct OwnedSample {
  std::shared_ptr<const Desc> desc;
  Kind kind = Kind::kGauge;
  std::vector<std::string> label_values;
  double value = 0;

  // Calls `use` with the sample as a collector hands it over.
  template <typename F>
  decltype(auto) Use(F&& use) const {
    const std::vector<std::string_view> views(label_values.begin(), label_values.end());
    return use(Sample{desc.get(), kind, views, value});
  }
  void EmitInto(SampleSink& sink) const {
    Use([&](const Sample& sample) { sink.Emit(sample); });
  }
};

inline OwnedSample MakeSample(std::string name, std::string help, std::vector<std::string> labels,
                              std::vector<std::string> values, double value,
                              Kind kind = Kind::kGauge) {
  auto desc =
      std::make_shared<const Desc>(Desc{std::move(name), std::move(help), std::move(labels)});
  return OwnedSample{std::move(desc), kind, std::move(values), value};
}

// A sink that keeps a copy of every sample, descriptors shared with the emitting collector, and
// the outcome the collection told.
class RecordingSink : public SampleSink {
 public:
  void Emit(const Sample& sample) override {
    samples.push_back(OwnedSample{
        std::shared_ptr<const Desc>(std::shared_ptr<const Desc>(), sample.desc), sample.kind,
        std::vector<std::string>(sample.label_values.begin(), sample.label_values.end()),
        sample.value});
  }
  Clock::time_point Deadline() const override { return deadline; }
  void NoteOutcome(Outcome told) override { outcome = std::max(outcome, told); }

  std::vector<OwnedSample> samples;
  Outcome outcome = Outcome::kSucceeded;
  Clock::time_point deadline = Clock::time_point::max();
};

}  // namespace unitscope::metrics::testing
