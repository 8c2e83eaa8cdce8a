#pragma once

#include <string>
#include <vector>

#include "exposition.pb.h"
#include "metrics/exposition_format.h"
#include "metrics/family.h"

namespace unitscope::metrics {

// Appends the families to out in the given format.
void Encode(FormatType format, const std::vector<Family>& families, std::string& out);

// Text exposition format 0.0.4.
void EncodeText(const std::vector<Family>& families, std::string& out);

// Fills out with the family as the protocol-buffer formats carry it; no timestamps.
void ToProto(const Family& family, io::prometheus::client::MetricFamily& out);

// Appends the families in one of the protocol-buffer formats: delimited (each message preceded
// by its length as a varint), or text / compact text (each message followed by a line break).
void EncodeProto(FormatType format, const std::vector<Family>& families, std::string& out);

}  // namespace unitscope::metrics
