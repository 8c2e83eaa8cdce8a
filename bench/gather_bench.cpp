// The gather alone: the samples of a scrape of N units emitted into the family builder, grouped,
// checked and sorted, with no bus and no encoding. It isolates the metrics core's own cost, the
// part of a scrape that is neither D-Bus nor the text.
//
//   gather_bench [--units=1000,3000,10000] [--rounds=15]
//
// Per unit count: the median and minimum CPU time of one gather over the rounds, and the peak
// RSS. Compare figures within one run, or binaries run one after another on a quiet machine.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/allocator.h"
#include "metrics/base_metrics.h"
#include "metrics/prometheus_registry.h"

namespace {

namespace metrics = unitscope::metrics;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the systemd families emit for `units` units: five states per unit, then one sample per
// unit in each of the other per-unit families.
class ScrapeLikeCollector : public metrics::Collector {
 public:
  explicit ScrapeLikeCollector(size_t units) {
    for (size_t i = 0; i < units; ++i) {
      names_.push_back(fmt::format("unit-{:05}-{}.service", (i * 7919) % units, i % 3));
    }
    states_ =
        metrics::baseMetrics::New("systemd_unit_state", "Systemd unit", {"name", "type", "state"});
    for (int f = 0; f < 16; ++f) {
      families_.push_back(metrics::baseMetrics::New(fmt::format("systemd_family_{}", f),
                                                    "A per-unit family.", {"name", "type"}));
    }
  }

  void Describe(metrics::DescSink&) override {}
  void Collect(metrics::SampleSink& sink) override {
    static constexpr std::string_view kStates[] = {"active", "activating", "deactivating",
                                                   "inactive", "failed"};
    for (const std::string& name : names_) {
      for (std::string_view state : kStates) {
        states_->collect(sink, {name, "service", state}, state == "active" ? 1 : 0);
      }
    }
    for (const auto& family : families_) {
      double value = 0;
      for (const std::string& name : names_) family->collect(sink, {name, "service"}, ++value);
    }
  }

 private:
  std::vector<std::string> names_;
  std::shared_ptr<const metrics::baseMetrics> states_;
  std::vector<std::shared_ptr<const metrics::baseMetrics>> families_;
};

}  // namespace

int main(int argc, char** argv) {
  if (unitscope::Status allocator = unitscope::ConfigureAllocator(); !allocator) {
    std::fprintf(stderr, "%s\n", allocator.error().text.c_str());
  }
  std::vector<size_t> unit_counts = {1000, 3000, 10000};
  size_t rounds = 15;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--units=")) {
      unit_counts.clear();
      std::string list(arg.substr(8));
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        unit_counts.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::stoul(std::string(arg.substr(9)));
    } else {
      std::fprintf(stderr, "usage: gather_bench [--units=1000,3000] [--rounds=15]\n");
      return 2;
    }
  }
  std::printf("%8s %9s %12s %12s %10s\n", "units", "samples", "median ms", "min ms", "peak MiB");
  for (size_t units : unit_counts) {
    metrics::PrometheusRegistry registry;
    if (!registry.Register(std::make_shared<ScrapeLikeCollector>(units))) return 1;
    std::vector<double> times;
    size_t samples = 0;
    for (size_t r = 0; r < rounds + 1; ++r) {
      const double start = CpuSeconds();
      auto families = registry.Gather();
      const double took = CpuSeconds() - start;
      if (!families) {
        std::fprintf(stderr, "gather: %s\n", families.error().text.c_str());
        return 1;
      }
      samples = 0;
      for (const auto& family : *families) samples += family.samples.size();
      if (r > 0) times.push_back(took);  // the first warms the allocator
    }
    std::sort(times.begin(), times.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%8zu %9zu %12.2f %12.2f %10.1f\n", units, samples, times[times.size() / 2] * 1e3,
                times.front() * 1e3, static_cast<double>(usage.ru_maxrss) / 1024);
  }
  return 0;
}
