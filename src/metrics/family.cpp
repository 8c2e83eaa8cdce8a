#include "metrics/family.h"

#include <algorithm>
#include <cstring>

namespace unitscope::metrics {
namespace {

// Large enough that a scrape of a few thousand units needs a few dozen blocks.
constexpr size_t kBlockSize = 64 * 1024;

}  // namespace

void* LabelStorage::Allocate(size_t size, size_t align) {
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || pad + size > left_) {
    const size_t block = std::max(kBlockSize, size + align);
    blocks_.push_back(std::make_unique<std::byte[]>(block));
    next_ = blocks_.back().get();
    left_ = block;
    pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  }
  std::byte* at = next_ + pad;
  next_ = at + size;
  left_ -= pad + size;
  return at;
}

std::string_view LabelStorage::Copy(std::string_view text) {
  if (text.empty()) return {};
  auto* at = static_cast<char*>(Allocate(text.size(), 1));
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

std::span<LabelPair> LabelStorage::Pairs(size_t count) {
  if (count == 0) return {};
  auto* at = static_cast<LabelPair*>(Allocate(count * sizeof(LabelPair), alignof(LabelPair)));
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
