#include "metrics/float_format.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace unitscope::metrics {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Scientific to_chars gives the shortest round-trip digits with Go's exponent style
  // ("e+06", "e-05"); only the choice between that and plain decimal is left to make.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return;  // cannot happen: 32 bytes hold any double
  std::string_view sci(buf, static_cast<size_t>(end - buf));

  size_t e_pos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }

  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  size_t int_digits = static_cast<size_t>(exp) + 1;
  if (n <= int_digits) {
    out.append(digits, n);
    out.append(int_digits - n, '0');
  } else {
    out.append(digits, int_digits);
    out += '.';
    out.append(digits + int_digits, n - int_digits);
  }
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

}  // namespace unitscope::metrics
