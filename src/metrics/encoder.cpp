#include "metrics/encoder.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "metrics/go_text.h"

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
      pair->set_value(label.value);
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

void EncodeProto(FormatType format, const std::vector<Family>& families, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(format == FormatType::kProtoCompactText);
  for (const auto& family : families) {
    if (family.samples.empty()) continue;
    // One arena per family: a family of thousands of samples is built and freed in a few
    // large blocks instead of one allocation per label.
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
}

}  // namespace unitscope::metrics
