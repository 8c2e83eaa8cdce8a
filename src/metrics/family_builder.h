#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "metrics/desc.h"
#include "metrics/family.h"
#include "metrics/sample.h"

namespace unitscope::metrics {

// How many samples each family had in an earlier gather, by family name.
using FamilySizes = std::unordered_map<std::string, size_t>;

// Groups the samples of one gather into families as they arrive and checks them against each
// other: same help and kind per name, well-formed labels, no sample twice.
class FamilyBuilder {
 public:
  FamilyBuilder() = default;
  // A family named in `expected` gets room for that many samples when it is made, instead of
  // growing step by step: each step leaves the room before it behind as a hole in the heap.
  explicit FamilyBuilder(FamilySizes expected) : expected_(std::move(expected)) {}

  // Takes one sample; a sample that does not fit is left out and its error returned.
  Status Add(const Sample& sample);

  // The families that got samples, sorted by name, each with its samples sorted by label values.
  std::vector<Family> Finish() &&;

 private:
  struct PendingFamily {
    Family family;
    // Finds a sample seen before: hashes[i] is the label hash of family.samples[i]; slots is an
    // open-addressing table of sample index + 1 (0: empty), at most half full. An
    // std::unordered_set of indexes costs a node per sample: in bench/gather_bench it made the
    // gather a third slower and its peak memory up to a third larger.
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> slots;

    // Adds the sample unless one with the same labels is there; false if it is.
    bool Insert(std::span<const LabelPair> labels, double value, uint64_t hash);
    void Reserve(size_t samples);
    void Grow();
  };
  // What one descriptor's samples share. Descriptors outlive the gather, so their addresses
  // identify them.
  struct DescInfo {
    std::vector<size_t> label_order;  // indexes of desc->labels in label-name order
    std::string label_problem;        // why the label names cannot be exposed, if they cannot
    bool name_valid = true;
    PendingFamily* family = nullptr;
    bool help_differs = false;            // from the family's, once the family is known
    std::vector<std::string_view> names;  // the family's copies of the label names, in that order
  };

  DescInfo& InfoFor(const Desc& desc);

  FamilySizes expected_;
  std::unordered_map<std::string, PendingFamily> families_;
  std::unordered_map<const Desc*, DescInfo> descs_;
  // The descriptor of the sample before, and its entry in descs_ (whose entries never move).
  const Desc* last_desc_ = nullptr;
  DescInfo* last_info_ = nullptr;
  // The labels of the sample being added, reused so that adding allocates nothing of its own.
  std::vector<LabelPair> labels_;
};

}  // namespace unitscope::metrics
