#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.h"
#include "logging/level.h"

namespace unitscope::logging {

using TimePoint = std::chrono::system_clock::time_point;

// A field keeps its kind: the file line writes texts, booleans, integers and time points and
// leaves every other kind (errors among them) out.
class FieldValue {
 public:
  using Value = std::variant<std::string, bool, int64_t, uint64_t, double, TimePoint, Error>;

  FieldValue(std::string text) : value_(std::move(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(const char* text) : value_(std::string(text)) {}
  FieldValue(bool flag) : value_(flag) {}
  template <std::signed_integral T>
  FieldValue(T number) : value_(static_cast<int64_t>(number)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T number) : value_(static_cast<uint64_t>(number)) {}
  FieldValue(double number) : value_(number) {}
  FieldValue(TimePoint time) : value_(time) {}
  FieldValue(Error error) : value_(std::move(error)) {}

  const Value& value() const { return value_; }
  // The default text form of any kind: a text as it stands, "true"/"false", decimal numbers,
  // a time in RFC 3339, an error's text.
  std::string Text() const;

 private:
  Value value_;
};

// Ordered by key, which is the order the plain form needs.
using Fields = std::map<std::string, FieldValue>;

// Where a message was logged: the path as the build recorded it, and the line.
struct Caller {
  const char* file = "";
  uint32_t line = 0;
};

struct Entry {
  TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
  std::optional<Caller> caller;  // only while caller reporting is on
};

}  // namespace unitscope::logging
