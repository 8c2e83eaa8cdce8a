#include "metrics/global_registry.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>
#include <string_view>

namespace unitscope::metrics {
namespace {

// What one collector of the list is handed: its samples go straight on to the gather's sink, the
// outcome it tells stays with its run.
class RunSink final : public SampleSink {
 public:
  RunSink(SampleSink& gather, std::span<const CollectorRun> earlier)
      : gather_(gather), earlier_(earlier) {}

  void Emit(const Sample& sample) override { gather_.Emit(sample); }
  Clock::time_point Deadline() const override { return gather_.Deadline(); }
  void NoteOutcome(Outcome outcome) override { outcome_ = std::max(outcome_, outcome); }
  std::span<const CollectorRun> EarlierRuns() const override { return earlier_; }

  Outcome outcome() const { return outcome_; }

 private:
  SampleSink& gather_;
  const std::span<const CollectorRun> earlier_;
  Outcome outcome_ = Outcome::kSucceeded;
};

}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Collect(SampleSink& sink) {
  std::vector<CollectorRun> runs;
  for (const auto& metric : GetMetrics()) {
    const std::string_view name = metric->Name();
    // Past the deadline what was read is the answer; a collector that would wait on others is
    // left out.
    if (sink.Expired() && !metric->RunsPastDeadline()) {
      if (!name.empty()) runs.push_back({name, 0, Outcome::kCutByDeadline});
      continue;
    }
    RunSink run(sink, runs);
    const auto start = std::chrono::steady_clock::now();
    metric->Collect(run);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!name.empty()) runs.push_back({name, took.count(), run.outcome()});
  }
}

Registry& GlobalRegistry() {
  // Never destroyed: scrapes still running at exit may use it.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace unitscope::metrics
