#include "metrics/prometheus_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "metrics/family_builder.h"
#include "metrics/sample_stream.h"

namespace unitscope::metrics {
namespace {

// The gather wakes once per quarter of this: each wake-up costs two thread switches, while the
// samples waiting cost about 180 bytes each.
constexpr size_t kStreamCapacity = 4096;

std::string DescText(const Desc& desc) {
  return fmt::format(
      "Desc{{fqName: \"{}\", help: \"{}\", constLabels: {{}}, variableLabels: {{{}}}}}", desc.name,
      desc.help, fmt::join(desc.labels, ","));
}

// Help and label names: what must agree between descriptors of the same name.
std::string Dims(const Desc& desc) {
  std::vector<std::string> labels = desc.labels;
  std::sort(labels.begin(), labels.end());
  return fmt::format("{}\xff{}", desc.help, fmt::join(labels, "\xff"));
}

// Closes the stream when the gather leaves early, so that collectors blocked on a full stream
// return and their threads can be joined.
class StreamCloser {
 public:
  explicit StreamCloser(SampleStream& stream) : stream_(stream) {}
  ~StreamCloser() { stream_.Close(); }
  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;

 private:
  SampleStream& stream_;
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
    if (dims_by_name_.count(desc->name)) clashes = true;
    names.insert(desc->name);
    std::string dims = Dims(*desc);
    if (auto it = dims_by_name_.find(desc->name); it != dims_by_name_.end()) {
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
  for (auto& [name, dims] : new_dims) dims_by_name_.emplace(name, std::move(dims));
  checked_collectors_.insert(std::move(names));
  collectors_.push_back(std::move(collector));
  return Status{};
}

Result<std::vector<Family>> PrometheusRegistry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  if (collectors.empty()) return std::vector<Family>{};

  try {
    SampleStream stream(kStreamCapacity);
    std::mutex failures_mu;
    std::vector<Error> failures;
    std::atomic<size_t> running{collectors.size()};
    FamilyBuilder builder;
    MultiError errors;
    {
      // Declared before the closer: on the way out the stream is closed first, then joined.
      std::vector<std::jthread> threads;
      StreamCloser closer(stream);
      threads.reserve(collectors.size());
      for (const auto& collector : collectors) {
        try {
          threads.emplace_back([&, collector] {
            try {
              collector->Collect(stream);
            } catch (const std::exception& e) {
              std::lock_guard lock(failures_mu);
              failures.push_back(Error{fmt::format("collector failed: {}", e.what())});
            } catch (...) {
              std::lock_guard lock(failures_mu);
              failures.push_back(Error{"collector failed"});
            }
            if (running.fetch_sub(1) == 1) stream.Close();
          });
        } catch (const std::system_error& e) {
          // The closer ends the collectors already started; they are joined on the way out.
          return Error{fmt::format("cannot start a collection thread: {}", e.what())};
        }
      }
      for (auto batch = stream.NextBatch(); !batch.empty(); batch = stream.NextBatch()) {
        for (const Sample& sample : batch) {
          if (Status status = builder.Add(sample); !status) errors.Add(status.error());
        }
      }
    }
    for (auto& failure : failures) errors.Add(std::move(failure));
    if (!errors.empty()) return errors.ToError();
    return std::move(builder).Finish();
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
