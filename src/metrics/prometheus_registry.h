#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "metrics/collector.h"
#include "metrics/family.h"
#include "metrics/family_builder.h"

namespace unitscope::metrics {

// The registry that the metrics handler gathers from. Created empty: no collectors of its own.
// Safe for concurrent Register and Gather calls.
class PrometheusRegistry {
 public:
  // A collector that announces no descriptors is always accepted (also more than once). One that
  // announces descriptors is refused when they clash with those registered before.
  Status Register(std::shared_ptr<Collector> collector);

  // Runs the collectors in registration order on the calling thread; each sample goes into its
  // family as it is emitted. Families come out sorted by name, samples by label values, and the
  // whole gather checked: any inconsistency makes the result an error. Gathers running at once
  // share nothing but the collectors. The collectors see the deadline in their sink and make no
  // call after it: the families are then those read by that moment, and what asks no one.
  Result<std::vector<Family>> Gather(
      SampleSink::Clock::time_point deadline = SampleSink::Clock::time_point::max()) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  // Announced descriptors: metric name -> help and label names, and each checked collector's set
  // of names, which identifies it.
  std::map<std::string, std::string> help_and_labels_by_name_;
  std::set<std::set<std::string>> checked_collectors_;
  // The sizes of the last complete gather's families: a scrape has nearly the same samples as
  // the one before, so each gather makes its families' room once.
  mutable std::mutex sizes_mu_;
  mutable FamilySizes last_sizes_;
};

// Several errors reported as one, in the order they occurred.
class MultiError {
 public:
  void Add(Error error) { errors_.push_back(std::move(error)); }
  bool empty() const { return errors_.empty(); }
  size_t size() const { return errors_.size(); }

  // One error stands for itself; several read "N error(s) occurred:" and one "\n* text" each.
  Error ToError() const;

 private:
  std::vector<Error> errors_;
};

}  // namespace unitscope::metrics
