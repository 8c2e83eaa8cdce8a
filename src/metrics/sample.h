#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "metrics/desc.h"

namespace unitscope::metrics {

enum class Kind { kCounter, kGauge, kUntyped };

// "counter", "gauge" or "untyped", as the text format names the type.
const char* KindName(Kind kind);

// The label values of one sample in one buffer, short ones inline: emitting a sample of the usual
// few short values allocates nothing, and the gather thread frees nothing the collection thread
// allocated.
class LabelValues {
 public:
  LabelValues() = default;
  LabelValues(std::initializer_list<std::string_view> values);
  LabelValues(const std::vector<std::string>& values);  // NOLINT: plain strings convert freely
  LabelValues(const LabelValues& other);
  LabelValues(LabelValues&& other) noexcept;
  LabelValues& operator=(const LabelValues& other);
  LabelValues& operator=(LabelValues&& other) noexcept;
  ~LabelValues() = default;

  void push_back(std::string_view value);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](size_t index) const;  // index < size()
  std::string_view at(size_t index) const;          // throws std::out_of_range past the end
  std::vector<std::string> Strings() const;

 private:
  static constexpr size_t kInline = 112;

  const char* data() const { return heap_ ? heap_.get() : inline_; }
  void Reserve(size_t size);

  // Each value as its length (4 bytes) followed by its bytes.
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  size_t used_ = 0;
  size_t capacity_ = kInline;
  size_t count_ = 0;
};

// One constant sample, without timestamp. Label values follow the descriptor's label order.
struct Sample {
  std::shared_ptr<const Desc> desc;
  Kind kind = Kind::kGauge;
  LabelValues label_values;
  double value = 0;
};

// Refuses label values that do not fit the descriptor.
Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, LabelValues label_values,
                              double value);

}  // namespace unitscope::metrics
