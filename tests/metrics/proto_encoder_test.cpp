
/*
 * Encodes one fixed set of families in each protobuf format, parses the result back with the
 * protobuf library and compares it with the source. Families() supplies the input and
 * ExpectSameFamilies the comparison, so the delimited and the text round trips differ only in how
 * they cut the output into messages. Two more tests pin the output itself: the compact line of a
 * single family, and no bytes at all for an empty list.
 */
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/encoder.h"

namespace unitscope::metrics {
namespace {

namespace client = io::prometheus::client;

// Built on the first call and shared, so pointers into it stay valid. The order matters: the
// compact line test takes entry 2 by index.
const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"systemd_unit_state",
       "Unit state with \"quotes\"\nand a line break",
       Kind::kGauge,
       {{{{"name", "a.service"}, {"state", "active"}, {"type", "service"}}, 1},
        {{{"name", "gr\xc3\xbc\xc3\x9f.mount"}, {"state", "failed"}, {"type", "mount"}}, 0}}},
      {"systemd_empty", "not encoded", Kind::kGauge, {}},
      {"systemd_watchdog_runtime_seconds", "", Kind::kGauge, {{{}, 1.7000000005e9}}},
  };
  return families;
}

// What must come back: every non-empty family with its labels and gauge values, no timestamps.
void ExpectSameFamilies(const std::vector<client::MetricFamily>& decoded) {
  // A family without samples must be missing from the output, so the expected list is filtered
  // first. With the data above, decoded[1] is compared with Families()[2].
  std::vector<const Family*> expected;
  for (const auto& family : Families()) {
    if (!family.samples.empty()) expected.push_back(&family);
  }
  ASSERT_EQ(decoded.size(), expected.size());
  for (size_t f = 0; f < decoded.size(); ++f) {
    const client::MetricFamily& got = decoded[f];
    const Family& want = *expected[f];
    EXPECT_EQ(got.name(), want.name);
    // Presence is checked apart from the text because an empty help must still be written; the
    // third family has one.
    EXPECT_TRUE(got.has_help());
    EXPECT_EQ(got.help(), want.help);
    EXPECT_EQ(got.type(), client::GAUGE);
    ASSERT_EQ(got.metric_size(), static_cast<int>(want.samples.size()));
    for (int m = 0; m < got.metric_size(); ++m) {
      const client::Metric& metric = got.metric(m);
      const FamilySample& sample = want.samples[m];
      ASSERT_EQ(metric.label_size(), static_cast<int>(sample.labels.size()));
      for (int l = 0; l < metric.label_size(); ++l) {
        EXPECT_EQ(metric.label(l).name(), sample.labels[l].name);
        EXPECT_EQ(metric.label(l).value(), sample.labels[l].value);
      }
      ASSERT_TRUE(metric.has_gauge());
      // Exact equality is meant. 1.7000000005e9 is 1700000000.5, which a double holds exactly, so
      // a text form that printed too few digits would fail here.
      EXPECT_EQ(metric.gauge().value(), sample.value);
      EXPECT_FALSE(metric.has_timestamp_ms());
      EXPECT_FALSE(metric.has_counter());
    }
  }
}

TEST(ProtoEncoderTest, DelimitedMessagesDecodeOneByOne) {
  std::string out;
  Encode(FormatType::kProtoDelimited, Families(), out);

  // The stream reads from the memory of `out` without copying it. It is kept across the loop, as
  // each parse leaves it just behind the message it read.
  google::protobuf::io::ArrayInputStream input(out.data(), static_cast<int>(out.size()));
  std::vector<client::MetricFamily> decoded;
  for (;;) {
    client::MetricFamily family;
    bool clean_eof = false;
    // The parser returns false both at the end and on damaged input; clean_eof is true only if the
    // input ended exactly between two messages.
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &input, &clean_eof)) {
      EXPECT_TRUE(clean_eof) << "trailing bytes after message " << decoded.size();
      break;
    }
    decoded.push_back(std::move(family));
  }
  ExpectSameFamilies(decoded);
}

// Here the separator ends each part instead of standing between two: "a\nb\n" gives "a" and "b".
// Text after the last separator is not returned but fails the expectation, and empty text gives no
// parts.
std::vector<std::string> SplitOn(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t at; (at = text.find(separator, begin)) != std::string::npos;) {
    parts.push_back(text.substr(begin, at - begin));
    begin = at + separator.size();
  }
  EXPECT_EQ(begin, text.size()) << "output does not end with the separator";
  return parts;
}

TEST(ProtoEncoderTest, TextFormatsParseBack) {
  const struct {
    FormatType format;
    // The multi-line form ends each message with a line break of its own, so a blank line
    // separates families; the compact form is one line per family.
    const char* separator;
  } cases[] = {{FormatType::kProtoText, "\n\n"}, {FormatType::kProtoCompactText, "\n"}};
  for (const auto& c : cases) {
    // Tells the cases apart by the second character: it is a line break in "\n\n" and the
    // terminating NUL, thus false, in "\n".
    SCOPED_TRACE(c.separator[1] ? "text" : "compact-text");
    std::string out;
    Encode(c.format, Families(), out);
    std::vector<client::MetricFamily> decoded;
    for (const std::string& part : SplitOn(out, c.separator)) {
      client::MetricFamily family;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(part, &family)) << part;
      decoded.push_back(std::move(family));
    }
    ExpectSameFamilies(decoded);
  }
}

TEST(ProtoEncoderTest, CompactTextIsOneLinePerFamily) {
  std::string out;
  Encode(FormatType::kProtoCompactText, {Families()[2]}, out);
  EXPECT_EQ(out,
            "name: \"systemd_watchdog_runtime_seconds\" help: \"\" type: GAUGE metric { gauge { "
            "value: 1700000000.5 } } \n");
}

TEST(ProtoEncoderTest, NoFamiliesNoBytes) {
  for (auto format :
       {FormatType::kProtoDelimited, FormatType::kProtoText, FormatType::kProtoCompactText}) {
    std::string out;
    Encode(format, {}, out);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace unitscope::metrics
