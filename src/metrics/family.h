#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/sample.h"

namespace unitscope::metrics {

// One label of a gathered sample; both texts live in the storage of the family that holds it.
struct LabelPair {
  std::string_view name;
  std::string_view value;
};

struct FamilySample {
  std::span<const LabelPair> labels;  // sorted by label name, as the Prometheus clients expose them
  double value = 0;
};

// Where a family keeps its label texts and label lists: an arena whose blocks never move, so
// that the views into them stay valid while the family grows and when it is moved. A scrape fills
// it with a handful of allocations instead of several per sample. Blocks start small and double
// up to a cap, and are not zeroed. std::pmr::monotonic_buffer_resource grows without a cap: the
// unused end of each family's last, largest block raised a scrape's peak heap at 3,473 units from
// 13.7 to 15.9 MB (heaptrack) and the exporter's peak RSS from 26.9 to 29.2 MiB.
class LabelStorage {
 public:
  LabelStorage() = default;
  // A moved-from storage starts afresh rather than write into blocks it no longer owns.
  LabelStorage(LabelStorage&& other) noexcept;
  LabelStorage& operator=(LabelStorage&& other) noexcept;

  std::string_view Copy(std::string_view text);
  std::span<LabelPair> Pairs(size_t count);

 private:
  void* Allocate(size_t size, size_t align);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t next_block_size_ = 0;
};

// A sample given as plain texts, for families built by hand.
struct PlainSample {
  std::vector<std::pair<std::string, std::string>> labels;  // in exposition order
  double value = 0;
};

// One gathered metric family: samples sorted, label pairs in exposition order.
struct Family {
  std::string name;
  std::string help;
  Kind kind = Kind::kGauge;
  std::vector<FamilySample> samples;

  Family() = default;
  Family(std::string name, std::string help, Kind kind)
      : name(std::move(name)), help(std::move(help)), kind(kind) {}
  Family(std::string name, std::string help, Kind kind, const std::vector<PlainSample>& samples);
  Family(Family&&) noexcept = default;
  Family& operator=(Family&&) noexcept = default;
  // A copy owns its own label texts.
  Family(const Family& other);
  Family& operator=(const Family& other);

  // The family's copy of a label name: one per distinct name, not one per sample.
  std::string_view Intern(std::string_view label_name);
  // Appends a sample with copies of the label values; names must come from Intern.
  void AddInterned(std::span<const LabelPair> labels, double value);
  // Appends a sample with copies of all its label texts.
  void Add(std::span<const LabelPair> labels, double value);

 private:
  // The family's copy of the label value at `position` of a new sample.
  std::string_view CopyValue(size_t position, std::string_view value);

  std::vector<std::string_view> names_;
  LabelStorage storage_;
};

}  // namespace unitscope::metrics
