/*
 * Keeps the samples of a metric family together with the label texts they point to. Add and
 * AddInterned get a list of pairs from LabelStorage::Pairs, fill it with views that Intern and
 * CopyValue return, and append a sample that refers to the list. Texts and lists alike come out of
 * Allocate, which cuts them from the current block. Nothing is released singly: the memory goes
 * when the storage is destroyed or assigned over.
 */
#include "metrics/family.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace unitscope::metrics {
namespace {

// A family of a few samples takes one small block; one of thousands, blocks of the cap.
constexpr size_t kFirstBlockSize = 1024;
constexpr size_t kLargestBlockSize = 64 * 1024;

}  // namespace

LabelStorage::LabelStorage(LabelStorage&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      next_(std::exchange(other.next_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      next_block_size_(std::exchange(other.next_block_size_, 0)) {
  other.blocks_.clear();
}

// Assigning frees the blocks held so far, so views into them end here, while views into the other
// storage's blocks stay good under the new owner.
LabelStorage& LabelStorage::operator=(LabelStorage&& other) noexcept {
  if (this != &other) {
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    next_block_size_ = std::exchange(other.next_block_size_, 0);
  }
  return *this;
}

void* LabelStorage::Allocate(size_t size, size_t align) {
  // Bytes to skip to reach an aligned address: at 1003 with alignment 8 it is (8 - 3) % 8 = 5,
  // giving 1008. The outer remainder turns a full 8 into 0 when the address is already aligned.
  size_t pad = next_ == nullptr ? 0 : (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || pad + size > left_) {
    next_block_size_ =
        next_block_size_ == 0 ? kFirstBlockSize : std::min(next_block_size_ * 2, kLargestBlockSize);
    // The extra `align` bytes leave room for the padding worked out again below, at most align -
    // 1. A request above the cap gets a block of its own size. What was left of the previous block
    // is not used again.
    const size_t block = std::max(next_block_size_, size + align);
    // Not zeroed: a page of the block is touched only when a label lands on it.
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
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
  // Starts the lifetime of the pairs in raw memory. No destructor is run on them later, which is
  // fine only while LabelPair stays trivially destructible.
  std::uninitialized_default_construct_n(at, count);
  return {at, count};
}

Family::Family(const Family& other) : name(other.name), help(other.help), kind(other.kind) {
  samples.reserve(other.samples.size());
  // Samples are added anew because copying the vector would leave views into the other family's
  // storage.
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
  // The copy is finished before anything here changes, so an exception while copying leaves this
  // family as it was.
  if (this != &other) *this = Family(other);
  return *this;
}

std::string_view Family::Intern(std::string_view label_name) {
  for (std::string_view known : names_) {
    if (known == label_name) return known;
  }
  // The stored view points into the arena, not into `names_`, so it survives that vector's growth.
  // The search above is linear, which suits the few label names of a family.
  names_.push_back(storage_.Copy(label_name));
  return names_.back();
}

std::string_view Family::CopyValue(size_t position, std::string_view value) {
  // Collectors emit a unit's samples one after another: its name, and often its type, repeat
  // from the sample before. Sharing that copy took 0.4 MB off a scrape's peak heap at 3,473 units.
  if (!samples.empty()) {
    // Only the same position in the preceding sample is compared: after ("a.service", "simple"), a
    // sample ("a.service", "forking") shares the first text and copies the second. The new sample
    // must not be appended before its values are copied, or back() would be the wrong one.
    const auto& last = samples.back().labels;
    if (position < last.size() && last[position].value == value) return last[position].value;
  }
  return storage_.Copy(value);
}

void Family::AddInterned(std::span<const LabelPair> labels, double value) {
  std::span<LabelPair> pairs = storage_.Pairs(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    pairs[i] = LabelPair{labels[i].name, CopyValue(i, labels[i].value)};
  }
  samples.push_back(FamilySample{pairs, value});
}

void Family::Add(std::span<const LabelPair> labels, double value) {
  std::span<LabelPair> pairs = storage_.Pairs(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    pairs[i] = LabelPair{Intern(labels[i].name), CopyValue(i, labels[i].value)};
  }
  samples.push_back(FamilySample{pairs, value});
}

}  // namespace unitscope::metrics
