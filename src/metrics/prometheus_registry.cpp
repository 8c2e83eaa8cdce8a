#include "metrics/prometheus_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "metrics/family_builder.h"

namespace unitscope::metrics {
namespace {

std::string DescText(const Desc& desc) {
  return fmt::format(
      "Desc{{fqName: \"{}\", help: \"{}\", constLabels: {{}}, variableLabels: {{{}}}}}", desc.name,
      desc.help, fmt::join(desc.labels, ","));
}

// What must agree between descriptors of the same name: the help and the label names.
std::string HelpAndLabelNames(const Desc& desc) {
  std::vector<std::string> labels = desc.labels;
  std::sort(labels.begin(), labels.end());
  return fmt::format("{}\xff{}", desc.help, fmt::join(labels, "\xff"));
}

// Files every sample in the gather's families as it is emitted; a sample that does not fit is
// left out and its error kept for the answer.
class GatherSink final : public SampleSink {
 public:
  GatherSink(FamilyBuilder& builder, MultiError& errors, Clock::time_point deadline)
      : builder_(builder), errors_(errors), deadline_(deadline) {}

  void Emit(const Sample& sample) override {
    if (Status status = builder_.Add(sample); !status) errors_.Add(status.error());
  }
  Clock::time_point Deadline() const override { return deadline_; }

 private:
  FamilyBuilder& builder_;
  MultiError& errors_;
  const Clock::time_point deadline_;
};

}  // namespace

Status PrometheusRegistry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Error{"cannot register a null collector"};
  DescSink descs;
  try {
    collector->Describe(descs);
  } catch (const std::exception& e) {
    return Error{fmt::format("collector failed to describe its metrics: {}", e.what())};
  }

  std::unique_lock lock(mu_);
  std::set<std::string> names;
  std::map<std::string, std::string> new_dims;
  bool clashes = false;
  for (const auto& desc : descs) {
    if (!desc) return Error{"collector announced a null descriptor"};
    if (!IsValidMetricName(desc->name)) {
      return Error{fmt::format("descriptor {} is invalid: \"{}\" is not a valid metric name",
                               DescText(*desc), desc->name)};
    }
    if (help_and_labels_by_name_.count(desc->name)) clashes = true;
    names.insert(desc->name);
    std::string dims = HelpAndLabelNames(*desc);
    if (auto it = help_and_labels_by_name_.find(desc->name); it != help_and_labels_by_name_.end()) {
      if (it->second != dims) {
        return Error{fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            DescText(*desc))};
      }
    } else if (auto [seen, fresh] = new_dims.try_emplace(desc->name, dims);
               !fresh && seen->second != dims) {
      return Error{
          "descriptors reported by collector have inconsistent label names or help strings for "
          "the same fully-qualified metric name"};
    }
  }
  if (names.empty()) {
    collectors_.push_back(std::move(collector));
    return Status{};
  }
  if (checked_collectors_.count(names)) {
    return Error{"duplicate metrics collector registration attempted"};
  }
  if (clashes) {
    return Error{
        "a descriptor of this collector already exists with the same fully-qualified "
        "name and const label values"};
  }
  for (auto& [name, dims] : new_dims) help_and_labels_by_name_.emplace(name, std::move(dims));
  checked_collectors_.insert(std::move(names));
  collectors_.push_back(std::move(collector));
  return Status{};
}

Result<std::vector<Family>> PrometheusRegistry::Gather(
    SampleSink::Clock::time_point deadline) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  if (collectors.empty()) return std::vector<Family>{};

  try {
    FamilySizes expected;
    {
      std::lock_guard lock(sizes_mu_);
      expected = last_sizes_;
    }
    FamilyBuilder builder(std::move(expected));
    MultiError errors;
    GatherSink sink(builder, errors, deadline);
    // The collectors run one after another on this thread, each emitting straight into the
    // families; their failures are reported after the samples' errors.
    std::vector<Error> failures;
    // Each collector sees the deadline in its sink and decides what it still does past it: the
    // global Registry still runs the exporter's own figures, so that a cut gather shows the cut
    // rather than answering nothing.
    for (const auto& collector : collectors) {
      try {
        collector->Collect(sink);
      } catch (const std::exception& e) {
        failures.push_back(Error{fmt::format("collector failed: {}", e.what())});
      } catch (...) {
        failures.push_back(Error{"collector failed"});
      }
    }
    for (auto& failure : failures) errors.Add(std::move(failure));
    if (!errors.empty()) return errors.ToError();
    std::vector<Family> families = std::move(builder).Finish();
    FamilySizes sizes;
    for (const auto& family : families) sizes.emplace(family.name, family.samples.size());
    {
      std::lock_guard lock(sizes_mu_);
      last_sizes_ = std::move(sizes);
    }
    return families;
  } catch (const std::exception& e) {
    return Error{fmt::format("gather failed: {}", e.what())};
  }
}

Error MultiError::ToError() const {
  if (errors_.size() == 1) return errors_.front();
  std::string text = fmt::format("{} error(s) occurred:", errors_.size());
  for (const auto& error : errors_) {
    text += "\n* ";
    text += error.text;
  }
  return Error{std::move(text)};
}

}  // namespace unitscope::metrics
