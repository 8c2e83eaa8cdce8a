#include "metrics/encoder.h"

#include "metrics/go_text.h"
#include "metrics/proto_encoder.h"

namespace unitscope::metrics {
namespace {

void AppendEscaped(std::string& out, const std::string& text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// Room for the whole exposition, so that large scrapes grow the buffer once.
size_t EstimateSize(const std::vector<Family>& families) {
  size_t size = 0;
  for (const auto& family : families) {
    size += 2 * family.name.size() + family.help.size() + 32;
    for (const auto& sample : family.samples) {
      size += family.name.size() + 28;
      for (const auto& label : sample.labels) size += label.name.size() + label.value.size() + 4;
    }
  }
  return size;
}

}  // namespace

void EncodeText(const std::vector<Family>& families, std::string& out) {
  out.reserve(out.size() + EstimateSize(families));
  for (const auto& family : families) {
    if (family.samples.empty()) continue;
    out += "# HELP ";
    out += family.name;
    out += ' ';
    AppendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += KindName(family.kind);
    out += '\n';
    for (const auto& sample : family.samples) {
      out += family.name;
      if (!sample.labels.empty()) {
        char separator = '{';
        for (const auto& label : sample.labels) {
          out += separator;
          out += label.name;
          out += "=\"";
          AppendEscaped(out, label.value, true);
          out += '"';
          separator = ',';
        }
        out += '}';
      }
      out += ' ';
      // Negative zero is written as zero, as the Go client does.
      AppendFloat(out, sample.value == 0 ? 0.0 : sample.value);
      out += '\n';
    }
  }
}

void Encode(FormatType format, const std::vector<Family>& families, std::string& out) {
  if (format == FormatType::kText) {
    EncodeText(families, out);
  } else {
    EncodeProto(format, families, out);
  }
}

}  // namespace unitscope::metrics
