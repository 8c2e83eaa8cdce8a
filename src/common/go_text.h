#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text as Go's standard library reads and writes it, in one place for every module: the
// exposition, the collectors' values and the command line's messages must agree to the byte.
// Nothing here depends on the locale.
namespace unitscope {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The text as Go's strconv.Quote writes it: double-quoted, invalid bytes as \xHH, control
// characters escaped, printable characters kept.
std::string GoQuote(std::string_view text);

// Appends v as Go's strconv.FormatFloat(v, 'g', -1, 64) writes it: the shortest digits that read
// back to v, in exponent form only for exponents below -4 or from 6 up. Infinities and NaN come
// out as "+Inf", "-Inf" and "NaN".
void AppendFloat(std::string& out, double v);

std::string FormatFloat(double v);

// A decimal floating-point number that fills the whole text ("12", "-1.5", "2e6", "+3"), or
// nothing: no blanks, no hex form, no "inf" or "nan", and nothing outside the range of a double.
std::optional<double> ParseFloat(std::string_view text);

// Decimal digits only, filling the whole text and fitting 64 bits; no sign.
std::optional<uint64_t> ParseUint(std::string_view text);

}  // namespace unitscope
