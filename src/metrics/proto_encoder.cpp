/*
 * Turns gathered families into Prometheus protobuf messages and appends them to one string, as
 * length-prefixed binary or as text. Each family is filled in by ToProto and written out before
 * the next is built, so one family's message exists at a time.
 */
#include "metrics/proto_encoder.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

namespace unitscope::metrics {

namespace client = io::prometheus::client;

// Expects an empty message: samples are appended to whatever metrics out already holds.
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
    // The value goes into the field that matches the type set above, since readers pick the field
    // by type.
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
      // ByteSizeLong also caches the nested sizes that the serialize call below relies on, so the
      // message must not change in between. A 300-byte message needs a 2-byte prefix, so out grows
      // by 302.
      size_t size = message.ByteSizeLong();
      size_t prefix = google::protobuf::io::CodedOutputStream::VarintSize64(size);
      size_t at = out.size();
      out.resize(at + prefix + size);
      auto* target = reinterpret_cast<uint8_t*>(out.data() + at);
      target = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, target);
      message.SerializeWithCachedSizesToArray(target);
    } else {
      // PrintToString overwrites its target, so the text is built aside. The added newline ends a
      // compact family's line and leaves a blank line after a multi-line one.
      std::string text;
      printer.PrintToString(message, &text);
      out += text;
      out += '\n';
    }
  }
}

}  // namespace unitscope::metrics
