#include "metrics/encoder.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "common/go_text.h"
#include "metrics/gzip.h"

namespace unitscope::metrics {
namespace {

// A help text: backslashes and line breaks escaped, quotes kept.
void AppendEscapedHelp(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n') continue;
    out.append(text.data() + start, i - start);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

char* Put(char* at, std::string_view text) {
  // An empty view may have no data at all, which memcpy must not be given.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// A sample line up to its value: name, labels and the space, written in place into room made
// once for the longest it can be (every byte of a value escaped).
void AppendSampleStart(std::string& out, std::string_view name, std::span<const LabelPair> labels) {
  size_t room = name.size() + 2;
  for (const auto& label : labels) room += label.name.size() + 2 * label.value.size() + 4;
  const size_t start = out.size();
  out.resize(start + room);
  char* at = Put(out.data() + start, name);
  char separator = '{';
  for (const auto& label : labels) {
    *at++ = separator;
    at = Put(at, label.name);
    *at++ = '=';
    *at++ = '"';
    // Label values seldom hold anything to escape: runs of plain bytes are copied in one go.
    const std::string_view value = label.value;
    size_t plain = 0;
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c != '\\' && c != '\n' && c != '"') continue;
      at = Put(at, value.substr(plain, i - plain));
      *at++ = '\\';
      *at++ = c == '\n' ? 'n' : c;
      plain = i + 1;
    }
    at = Put(at, value.substr(plain));
    *at++ = '"';
    separator = ',';
  }
  if (!labels.empty()) *at++ = '}';
  *at++ = ' ';
  out.resize(static_cast<size_t>(at - out.data()));
}

// The length of a value's text, or more: whole numbers (states, flags, counts; most of an
// exposition) exactly, any other at the longest a double's text can be.
size_t FloatTextRoom(double v) {
  if (v > -1e6 && v < 1e6) {
    const auto whole = static_cast<int32_t>(v);
    if (static_cast<double>(whole) == v) {
      char digits[16];
      return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, whole).ptr - digits);
    }
  }
  return 24;  // "-1.2345678901234567e-308"
}

// Room for the whole exposition, so that large scrapes grow the buffer once and hold little more
// than the text: it is alive with every family at the scrape's peak of memory.
size_t EstimateSize(const std::vector<Family>& families) {
  size_t size = 0;
  for (const auto& family : families) {
    size += 2 * family.name.size() + family.help.size() + 32;
    for (const auto& sample : family.samples) {
      // name{label="value",...} value\n
      size += family.name.size() + (sample.labels.empty() ? 2 : 3) + FloatTextRoom(sample.value);
      for (const auto& label : sample.labels) size += label.name.size() + label.value.size() + 4;
    }
  }
  return size;
}

// Writes the families as text; `filled` is called after each sample and may empty `out`.
template <typename Filled>
void WriteText(const std::vector<Family>& families, std::string& out, Filled filled) {
  for (const auto& family : families) {
    if (family.samples.empty()) continue;
    out += "# HELP ";
    out += family.name;
    out += ' ';
    AppendEscapedHelp(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += KindName(family.kind);
    out += '\n';
    for (const auto& sample : family.samples) {
      AppendSampleStart(out, family.name, sample.labels);
      // Negative zero is written as zero, as the Go client does.
      AppendFloat(out, sample.value == 0 ? 0.0 : sample.value);
      out += '\n';
      filled();
    }
  }
}

}  // namespace

void EncodeText(const std::vector<Family>& families, std::string& out) {
  out.reserve(out.size() + EstimateSize(families));
  WriteText(families, out, [] {});
}

void Encode(FormatType format, const std::vector<Family>& families, std::string& out) {
  if (format == FormatType::kText) {
    EncodeText(families, out);
  } else {
    EncodeProto(format, families, out);
  }
}

namespace client = io::prometheus::client;

void ToProto(const Family& family, client::MetricFamily& out) {
  out.set_name(family.name);
  out.set_help(family.help);
  switch (family.kind) {
    case Kind::kCounter:
      out.set_type(client::COUNTER);
      break;
    case Kind::kGauge:
      out.set_type(client::GAUGE);
      break;
    case Kind::kUntyped:
      out.set_type(client::UNTYPED);
      break;
  }
  out.mutable_metric()->Reserve(static_cast<int>(family.samples.size()));
  for (const auto& sample : family.samples) {
    client::Metric* metric = out.add_metric();
    for (const auto& label : sample.labels) {
      client::LabelPair* pair = metric->add_label();
      pair->set_name(label.name.data(), label.name.size());
      pair->set_value(label.value.data(), label.value.size());
    }
    switch (family.kind) {
      case Kind::kCounter:
        metric->mutable_counter()->set_value(sample.value);
        break;
      case Kind::kGauge:
        metric->mutable_gauge()->set_value(sample.value);
        break;
      case Kind::kUntyped:
        metric->mutable_untyped()->set_value(sample.value);
        break;
    }
  }
}

namespace {

void AppendProtoFamily(const google::protobuf::TextFormat::Printer& printer, FormatType format,
                       const Family& family, std::string& out) {
  if (family.samples.empty()) return;
  // One arena per family: a family of thousands of samples is built and freed in a few large
  // blocks instead of one allocation per label.
  google::protobuf::Arena arena;
  auto& message = *google::protobuf::Arena::CreateMessage<client::MetricFamily>(&arena);
  ToProto(family, message);
  if (format == FormatType::kProtoDelimited) {
    size_t size = message.ByteSizeLong();
    size_t prefix = google::protobuf::io::CodedOutputStream::VarintSize64(size);
    size_t at = out.size();
    out.resize(at + prefix + size);
    auto* target = reinterpret_cast<uint8_t*>(out.data() + at);
    target = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, target);
    message.SerializeWithCachedSizesToArray(target);
  } else {
    std::string text;
    printer.PrintToString(message, &text);
    out += text;
    out += '\n';
  }
}

class ProtoPrinter : public google::protobuf::TextFormat::Printer {
 public:
  explicit ProtoPrinter(FormatType format) {
    SetSingleLineMode(format == FormatType::kProtoCompactText);
  }
};

}  // namespace

void EncodeProto(FormatType format, const std::vector<Family>& families, std::string& out) {
  const ProtoPrinter printer(format);
  for (const auto& family : families) AppendProtoFamily(printer, format, family, out);
}

size_t EncodeInPieces(FormatType format, const std::vector<Family>& families,
                      const std::function<void(std::string_view)>& write, size_t piece_size) {
  std::string piece;
  size_t total = 0;
  auto hand_over = [&] {
    total += piece.size();
    write(piece);
    piece.clear();
  };
  if (format == FormatType::kText) {
    piece.reserve(piece_size + 4096);
    WriteText(families, piece, [&] {
      if (piece.size() >= piece_size) hand_over();
    });
  } else {
    // A protocol-buffer family is built whole anyway: a piece ends after a family.
    const ProtoPrinter printer(format);
    for (const auto& family : families) {
      AppendProtoFamily(printer, format, family, piece);
      if (piece.size() >= piece_size) hand_over();
    }
  }
  if (!piece.empty()) hand_over();
  return total;
}

std::string EncodeBody(FormatType format, const std::vector<Family>& families, bool gzip,
                       size_t* encoded_bytes) {
  std::string body;
  size_t encoded = 0;
  if (gzip) {
    // Compressed as it is produced: the uncompressed text never exists whole.
    GzipWriter writer;
    encoded =
        EncodeInPieces(format, families, [&](std::string_view piece) { writer.Write(piece); });
    body = writer.Finish();
  } else {
    Encode(format, families, body);
    encoded = body.size();
  }
  if (encoded_bytes != nullptr) *encoded_bytes = encoded;
  return body;
}

}  // namespace unitscope::metrics
