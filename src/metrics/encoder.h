#pragma once

#include <string>
#include <vector>

#include "metrics/exposition_format.h"
#include "metrics/family.h"

namespace unitscope::metrics {

// Appends the families to out in the given format.
void Encode(FormatType format, const std::vector<Family>& families, std::string& out);

// Text exposition format 0.0.4.
void EncodeText(const std::vector<Family>& families, std::string& out);

}  // namespace unitscope::metrics
