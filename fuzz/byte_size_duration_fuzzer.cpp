// Texts for the two number parsers of the configuration and the command line: the log size limit
// ("10MB") and durations ("1h30m", the rate-limit interval and max_age). Beyond crashes and
// sanitizer reports, it traps when a parser breaks a property that must hold for every input:
// sizes are never negative, plain numbers read back as written, and a duration reads the same
// written in nanoseconds, and negated by a leading "-".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "logging/byte_size.h"

namespace {

using unitscope::ParseDuration;
using unitscope::logging::ParseByteSize;

constexpr uint64_t kExactInDouble = uint64_t{1} << 53;

struct SizeUnit {
  const char* name;
  uint64_t bytes;
};

constexpr SizeUnit kSizeUnits[] = {
    {"", 1},        {"B", 1},         {"kb", 1000},       {"KiB", 1024},
    {"M", 1000000}, {"mib", 1048576}, {"GB", 1000000000}, {"Gi", 1073741824},
};

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void CheckByteSize(std::string_view text) {
  auto size = ParseByteSize(text);
  if (!size) return;
  if (*size < 0) __builtin_trap();
  // Digits alone are a count of bytes, as long as a double holds them exactly.
  if (AllDigits(text) && text.size() <= 15 && *size != std::stoll(std::string(text))) {
    __builtin_trap();
  }
}

// A whole number of a unit reads back exactly while the product stays exact in a double.
void CheckByteSizeRoundTrip(uint64_t count, uint8_t unit_pick) {
  const SizeUnit& unit = kSizeUnits[unit_pick % std::size(kSizeUnits)];
  count %= kExactInDouble;
  if (count > kExactInDouble / unit.bytes) return;
  auto size = ParseByteSize(std::to_string(count) + unit.name);
  if (!size || static_cast<uint64_t>(*size) != count * unit.bytes) __builtin_trap();
}

void CheckDuration(std::string_view text) {
  auto duration = ParseDuration(text);
  if (!duration || text.empty() || text[0] == '-' || text[0] == '+') return;
  // The same text with a minus in front is the negation; only the most negative count has no
  // positive twin, and it was refused above as out of range.
  auto negated = ParseDuration("-" + std::string(text));
  if (!negated || negated->count() != -duration->count()) __builtin_trap();
}

void CheckDurationRoundTrip(int64_t count) {
  auto in_nanoseconds = ParseDuration(std::to_string(count) + "ns");
  if (!in_nanoseconds || in_nanoseconds->count() != count) __builtin_trap();
  // Whole microseconds and seconds, while they fit.
  if (count > std::numeric_limits<int64_t>::min() / 1000 &&
      count < std::numeric_limits<int64_t>::max() / 1000) {
    auto in_microseconds = ParseDuration(std::to_string(count) + "us");
    if (!in_microseconds || in_microseconds->count() != count * 1000) __builtin_trap();
  }
  const int64_t seconds = count / 1000000000;
  auto split =
      ParseDuration(std::to_string(seconds < 0 ? -seconds : seconds) + "s" +
                    std::to_string(count < 0 ? -(count % 1000000000) : count % 1000000000) + "ns");
  if (!split || split->count() != (count < 0 ? -count : count)) {
    if (count != std::numeric_limits<int64_t>::min()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckByteSize(text);
  CheckDuration(text);
  if (size >= 9) {
    uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    CheckByteSizeRoundTrip(bits, data[8]);
    CheckDurationRoundTrip(static_cast<int64_t>(bits));
  }
  return 0;
}
