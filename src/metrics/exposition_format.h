#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace unitscope::metrics {

enum class FormatType { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct ExpositionFormat {
  FormatType type = FormatType::kText;
  std::string escaping = "underscores";

  // e.g. "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
  std::string ContentType() const;
};

// Chooses the format from an "Accept" header (absent: the text format).
ExpositionFormat NegotiateFormat(std::optional<std::string_view> accept);

enum class ContentEncoding { kIdentity, kGzip };

// Chooses between identity and gzip from an "Accept-Encoding" header.
ContentEncoding NegotiateEncoding(std::optional<std::string_view> accept_encoding);

}  // namespace unitscope::metrics
