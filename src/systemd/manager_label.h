#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/desc.h"
#include "metrics/sample.h"

namespace unitscope::systemd {

// With systemd.user_managers on, the label that tells the system manager's samples from each
// user manager's: "system", or the name of the unit that runs the user's manager ("user@1001").
inline constexpr std::string_view kManagerLabel = "manager";
inline constexpr std::string_view kSystemManager = "system";

// The twins of a collector's descriptors: same name and help, the manager label last. Every
// collector that reports a family builds the same twin, so that the gather files the system
// manager's samples and the user managers' under one family. Built at registration, read only
// afterwards, by any number of threads at once.
class ManagerLabelled {
 public:
  // Adds the twin of `plain`, which must live as long as this.
  void Add(const metrics::Desc& plain);
  // The twin of `plain`; null for a descriptor never added.
  const metrics::Desc* Find(const metrics::Desc* plain) const;
  bool empty() const { return twins_.empty(); }

 private:
  std::vector<std::pair<const metrics::Desc*, std::shared_ptr<const metrics::Desc>>> twins_;
};

// Passes each sample on under its descriptor's twin, with `manager` as its last label value.
class ManagerLabelSink final : public metrics::SampleSink {
 public:
  ManagerLabelSink(metrics::SampleSink& out, const ManagerLabelled& twins, std::string_view manager)
      : out_(out), twins_(twins), manager_(manager) {}

  void Emit(const metrics::Sample& sample) override;
  Clock::time_point Deadline() const override { return out_.Deadline(); }
  void NoteOutcome(metrics::Outcome outcome) override { out_.NoteOutcome(outcome); }
  std::span<const metrics::CollectorRun> EarlierRuns() const override { return out_.EarlierRuns(); }

 private:
  metrics::SampleSink& out_;
  const ManagerLabelled& twins_;
  const std::string_view manager_;
  std::vector<std::string_view> values_;  // reused from sample to sample
};

// Runs `read` into `sink`, through a ManagerLabelSink of the system manager when `twins` were
// built (systemd.user_managers), else straight.
template <typename Read>
void ReadAsSystemManager(const ManagerLabelled& twins, metrics::SampleSink& sink, Read&& read) {
  if (twins.empty()) {
    read(sink);
  } else {
    ManagerLabelSink labelled(sink, twins, kSystemManager);
    read(labelled);
  }
}

}  // namespace unitscope::systemd
