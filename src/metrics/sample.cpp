#include "metrics/sample.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace unitscope::metrics {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kUntyped:
      return "untyped";
  }
  return "untyped";
}

LabelValues::LabelValues(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) push_back(value);
}

LabelValues::LabelValues(const std::vector<std::string>& values) {
  for (const std::string& value : values) push_back(value);
}

LabelValues::LabelValues(const LabelValues& other) {
  Reserve(other.used_);
  std::memcpy(heap_ ? heap_.get() : inline_, other.data(), other.used_);
  used_ = other.used_;
  count_ = other.count_;
}

LabelValues::LabelValues(LabelValues&& other) noexcept
    : heap_(std::move(other.heap_)),
      used_(other.used_),
      capacity_(other.capacity_),
      count_(other.count_) {
  if (!heap_) std::memcpy(inline_, other.inline_, used_);
  other.used_ = 0;
  other.capacity_ = kInline;
  other.count_ = 0;
}

LabelValues& LabelValues::operator=(const LabelValues& other) {
  if (this != &other) *this = LabelValues(other);
  return *this;
}

LabelValues& LabelValues::operator=(LabelValues&& other) noexcept {
  if (this == &other) return *this;
  heap_ = std::move(other.heap_);
  used_ = other.used_;
  capacity_ = other.capacity_;
  count_ = other.count_;
  if (!heap_) std::memcpy(inline_, other.inline_, used_);
  other.used_ = 0;
  other.capacity_ = kInline;
  other.count_ = 0;
  return *this;
}

void LabelValues::Reserve(size_t size) {
  if (size <= capacity_) return;
  const size_t capacity = std::max(size, capacity_ * 2);
  auto grown = std::make_unique<char[]>(capacity);
  std::memcpy(grown.get(), data(), used_);
  heap_ = std::move(grown);
  capacity_ = capacity;
}

void LabelValues::push_back(std::string_view value) {
  const auto length = static_cast<uint32_t>(value.size());
  Reserve(used_ + sizeof(length) + value.size());
  char* at = (heap_ ? heap_.get() : inline_) + used_;
  std::memcpy(at, &length, sizeof(length));
  if (!value.empty()) std::memcpy(at + sizeof(length), value.data(), value.size());
  used_ += sizeof(length) + value.size();
  ++count_;
}

std::string_view LabelValues::operator[](size_t index) const {
  const char* at = data();
  uint32_t length = 0;
  for (size_t i = 0;; ++i) {
    std::memcpy(&length, at, sizeof(length));
    if (i == index) return {at + sizeof(length), length};
    at += sizeof(length) + length;
  }
}

std::string_view LabelValues::at(size_t index) const {
  if (index >= count_) throw std::out_of_range("label value index out of range");
  return (*this)[index];
}

std::vector<std::string> LabelValues::Strings() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.emplace_back((*this)[i]);
  return out;
}

Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, LabelValues label_values,
                              double value) {
  if (!desc) return Error{"sample without descriptor"};
  if (label_values.size() != desc->labels.size()) {
    return Error{fmt::format("inconsistent label cardinality: expected {} label values but got {}",
                             desc->labels.size(), label_values.size())};
  }
  return Sample{std::move(desc), kind, std::move(label_values), value};
}

}  // namespace unitscope::metrics
