// Accept and Accept-Encoding headers as a client may send them. Beyond crashes and sanitizer
// reports, it traps when the answer is not one of the exporter's offers, or is an offer that the
// header gave no ground for.
//
// The input is the Accept header, then a NUL byte, then the Accept-Encoding header; a header
// that is missing from the input (no NUL) is sent as absent.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/exposition_format.h"

namespace {

using unitscope::metrics::ContentEncoding;
using unitscope::metrics::ExpositionFormat;
using unitscope::metrics::FormatType;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool Mentions(std::string_view header, std::string_view word) {
  return Lower(header).find(word) != std::string::npos;
}

void CheckFormat(std::optional<std::string_view> accept, const ExpositionFormat& format) {
  constexpr std::array<std::string_view, 4> kEscapings = {"underscores", "allow-utf-8", "dots",
                                                          "values"};
  if (std::find(kEscapings.begin(), kEscapings.end(), format.escaping) == kEscapings.end()) {
    __builtin_trap();
  }
  // Each format's media type is fixed; only the escaping term varies.
  const std::string type = format.ContentType();
  if (!type.ends_with("; escaping=" + format.escaping)) __builtin_trap();
  if (!accept) {
    if (format.type != FormatType::kText || format.escaping != "underscores") __builtin_trap();
    return;
  }
  if (format.escaping != "underscores" && accept->find(format.escaping) == std::string::npos) {
    __builtin_trap();
  }
  switch (format.type) {
    case FormatType::kText:
      if (!type.starts_with("text/plain; version=0.0.4; charset=utf-8;")) __builtin_trap();
      break;
    case FormatType::kProtoDelimited:
    case FormatType::kProtoText:
    case FormatType::kProtoCompactText: {
      if (!Mentions(*accept, "vnd.google.protobuf")) __builtin_trap();
      if (accept->find("io.prometheus.client.MetricFamily") == std::string_view::npos) {
        __builtin_trap();
      }
      std::string_view encoding = format.type == FormatType::kProtoDelimited ? "delimited"
                                  : format.type == FormatType::kProtoText    ? "text"
                                                                             : "compact-text";
      if (accept->find(encoding) == std::string_view::npos) __builtin_trap();
      if (!type.starts_with("application/vnd.google.protobuf; "
                            "proto=io.prometheus.client.MetricFamily; encoding=" +
                            std::string(encoding) + ";")) {
        __builtin_trap();
      }
      break;
    }
  }
}

void CheckEncoding(std::optional<std::string_view> accept_encoding, ContentEncoding encoding) {
  if (encoding != ContentEncoding::kIdentity && encoding != ContentEncoding::kGzip) {
    __builtin_trap();
  }
  if (encoding == ContentEncoding::kGzip &&
      (!accept_encoding ||
       (!Mentions(*accept_encoding, "gzip") && accept_encoding->find('*') == std::string::npos))) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> accept = input;
  std::optional<std::string_view> accept_encoding;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    accept = input.substr(0, nul);
    accept_encoding = input.substr(nul + 1);
  }
  // An empty input stands for a request with neither header.
  if (size == 0) accept.reset();

  CheckFormat(accept, unitscope::metrics::NegotiateFormat(accept));
  CheckEncoding(accept_encoding, unitscope::metrics::NegotiateEncoding(accept_encoding));
  // The same header decides the same way every time.
  if (unitscope::metrics::NegotiateEncoding(accept_encoding) !=
      unitscope::metrics::NegotiateEncoding(accept_encoding)) {
    __builtin_trap();
  }
  return 0;
}
