#pragma once

#include <string>

namespace unitscope::metrics {

// Appends v as Go's strconv.FormatFloat(v, 'g', -1, 64) writes it: the shortest digits that read
// back to v, in exponent form only for exponents below -4 or from 6 up. Infinities and NaN come
// out as "+Inf", "-Inf" and "NaN".
void AppendFloat(std::string& out, double v);

std::string FormatFloat(double v);

}  // namespace unitscope::metrics
