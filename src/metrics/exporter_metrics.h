#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "metrics/global_registry.h"

namespace unitscope::metrics {

// The process figures every Prometheus client library exports, read from the process's own
// entries in /proc on each scrape; nothing outside them (ProcSubset=pid hides the rest). A file
// that cannot be read leaves its samples out.
class ProcessMetrics : public Metric {
 public:
  // `proc` is the proc file system's root; tests point it at a tree of their own.
  explicit ProcessMetrics(std::string proc = "/proc");
  void Collect(SampleSink& sink) override;
  bool RunsPastDeadline() const override { return true; }

 private:
  std::string proc_;
  std::shared_ptr<const baseMetrics> cpu_, resident_, virtual_, open_fds_, max_fds_, start_time_;
};

// unitscope_build_info: 1, labelled with what the program was built from.
class BuildInfoMetric : public Metric {
 public:
  BuildInfoMetric(std::string version, std::string revision, std::string compiler);
  void Collect(SampleSink& sink) override;
  bool RunsPastDeadline() const override { return true; }

 private:
  std::string version_, revision_, compiler_;
  std::shared_ptr<const baseMetrics> info_;
};

// How long each named collector of this gather took and whether it succeeded, as its sink tells
// (SampleSink::EarlierRuns): registered after those collectors, so that they have run.
class ScrapeCollectorMetrics : public Metric {
 public:
  ScrapeCollectorMetrics();
  void Collect(SampleSink& sink) override;
  bool RunsPastDeadline() const override { return true; }

 private:
  std::shared_ptr<const baseMetrics> duration_, success_;
};

// The compiler this file was built with, e.g. "g++ 12.2.0".
std::string CompilerText();

// The exporter's own process, build and per-collector figures, in that order.
void RegisterExporterMetrics(Registry& registry, std::string version, std::string revision);

}  // namespace unitscope::metrics
