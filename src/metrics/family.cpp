#include "metrics/family.h"

#include <algorithm>
#include <cstring>

namespace unitscope::metrics {
namespace {

// The arena's first block: a scrape of a few thousand units needs a few more, each twice the last.
constexpr size_t kFirstBlockSize = 64 * 1024;

}  // namespace

std::string_view LabelStorage::Copy(std::string_view text) {
  if (text.empty()) return {};
  if (!arena_) arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>(kFirstBlockSize);
  auto* at = static_cast<char*>(arena_->allocate(text.size(), 1));
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

std::span<LabelPair> LabelStorage::Pairs(size_t count) {
  if (count == 0) return {};
  if (!arena_) arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>(kFirstBlockSize);
  auto* at =
      static_cast<LabelPair*>(arena_->allocate(count * sizeof(LabelPair), alignof(LabelPair)));
  std::uninitialized_default_construct_n(at, count);
  return {at, count};
}

Family::Family(const Family& other) : name(other.name), help(other.help), kind(other.kind) {
  samples.reserve(other.samples.size());
  for (const auto& sample : other.samples) Add(sample.labels, sample.value);
}

Family::Family(std::string name, std::string help, Kind kind,
               const std::vector<PlainSample>& samples)
    : Family(std::move(name), std::move(help), kind) {
  std::vector<LabelPair> labels;
  for (const auto& sample : samples) {
    labels.clear();
    for (const auto& [label, value] : sample.labels) labels.push_back(LabelPair{label, value});
    Add(labels, sample.value);
  }
}

Family& Family::operator=(const Family& other) {
  if (this != &other) *this = Family(other);
  return *this;
}

std::string_view Family::Intern(std::string_view label_name) {
  for (std::string_view known : names_) {
    if (known == label_name) return known;
  }
  names_.push_back(storage_.Copy(label_name));
  return names_.back();
}

void Family::AddInterned(std::span<const LabelPair> labels, double value) {
  std::span<LabelPair> pairs = storage_.Pairs(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    pairs[i] = LabelPair{labels[i].name, storage_.Copy(labels[i].value)};
  }
  samples.push_back(FamilySample{pairs, value});
}

void Family::Add(std::span<const LabelPair> labels, double value) {
  std::span<LabelPair> pairs = storage_.Pairs(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    pairs[i] = LabelPair{Intern(labels[i].name), storage_.Copy(labels[i].value)};
  }
  samples.push_back(FamilySample{pairs, value});
}

}  // namespace unitscope::metrics
