#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exposition.pb.h"
#include "metrics/exposition_format.h"
#include "metrics/family.h"

namespace unitscope::metrics {

// Appends the families to out in the given format.
void Encode(FormatType format, const std::vector<Family>& families, std::string& out);

// Encodes the families in the given format and hands the bytes to `write` in pieces of about
// `piece_size` bytes, so that a large exposition never exists whole; the same bytes as Encode.
// Returns how many bytes were written in all.
size_t EncodeInPieces(FormatType format, const std::vector<Family>& families,
                      const std::function<void(std::string_view)>& write,
                      size_t piece_size = 64 * 1024);

// The body of an answer: the families in the format, gzip-compressed as they are encoded when
// `gzip` is set. `encoded_bytes`, when given, receives the size before compression.
std::string EncodeBody(FormatType format, const std::vector<Family>& families, bool gzip,
                       size_t* encoded_bytes = nullptr);

// Text exposition format 0.0.4.
void EncodeText(const std::vector<Family>& families, std::string& out);

// Fills out with the family as the protocol-buffer formats carry it; no timestamps.
void ToProto(const Family& family, io::prometheus::client::MetricFamily& out);

// Appends the families in one of the protocol-buffer formats: delimited (each message preceded
// by its length as a varint), or text / compact text (each message followed by a line break).
void EncodeProto(FormatType format, const std::vector<Family>& families, std::string& out);

}  // namespace unitscope::metrics
