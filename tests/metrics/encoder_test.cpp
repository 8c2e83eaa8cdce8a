/*
 * Feeds hand-built metric families to the encoder and compares the bytes it produces, first with
 * literal text and then with its own output from other entry points. Output for the whole list
 * serves as the reference: the piecewise call has to join up to the same bytes in four formats,
 * and the compressed body has to unpack to the plain text. One test bounds the memory of the text
 * buffer instead.
 */
#include "metrics/encoder.h"

#include <gtest/gtest.h>

#include "support/server_http_client.h"

#include <limits>
#include <string>
#include <vector>

namespace unitscope::metrics {
namespace {

TEST(TextEncoderTest, WritesTheTextFormatByteForByte) {
  const std::vector<Family> families = {
      {"systemd_unit_info",
       "Help with \\ backslash, \"quotes\" and a\nline break",
       Kind::kGauge,
       {{{{"name", "C:\\dir \"x\"\nnext"}, {"type", "service"}}, 1},
        {{{"name", "b.service"}, {"type", "service"}}, 1700000000.5}}},
      {"systemd_resolved_cache_hits_total", "Hits", Kind::kGauge, {{{}, 4294967295}}},
      {"systemd_counter", "", Kind::kCounter, {{{}, 1e6}}},
      {"systemd_untyped", "u", Kind::kUntyped, {{{{"l", ""}}, -0.0}}},
      {"systemd_empty", "never shown", Kind::kGauge, {}},
      {"systemd_special",
       "s",
       Kind::kGauge,
       {{{{"v", "nan"}}, std::numeric_limits<double>::quiet_NaN()},
        {{{"v", "pos"}}, std::numeric_limits<double>::infinity()},
        {{{"v", "neg"}}, -std::numeric_limits<double>::infinity()}}},
  };
  std::string out;
  // Help text gets its backslash and newline escaped but keeps its quotes, while label values have
  // quotes escaped as well. A family without samples leaves no trace, not even its header lines,
  // and an empty help still leaves the space after the name. Negative zero is written as 0.
  Encode(FormatType::kText, families, out);
  EXPECT_EQ(out,
            "# HELP systemd_unit_info Help with \\\\ backslash, \"quotes\" and a\\nline break\n"
            "# TYPE systemd_unit_info gauge\n"
            "systemd_unit_info{name=\"C:\\\\dir \\\"x\\\"\\nnext\",type=\"service\"} 1\n"
            "systemd_unit_info{name=\"b.service\",type=\"service\"} 1.7000000005e+09\n"
            "# HELP systemd_resolved_cache_hits_total Hits\n"
            "# TYPE systemd_resolved_cache_hits_total gauge\n"
            "systemd_resolved_cache_hits_total 4.294967295e+09\n"
            "# HELP systemd_counter \n"
            "# TYPE systemd_counter counter\n"
            "systemd_counter 1e+06\n"
            "# HELP systemd_untyped u\n"
            "# TYPE systemd_untyped untyped\n"
            "systemd_untyped{l=\"\"} 0\n"
            "# HELP systemd_special s\n"
            "# TYPE systemd_special gauge\n"
            "systemd_special{v=\"nan\"} NaN\n"
            "systemd_special{v=\"pos\"} +Inf\n"
            "systemd_special{v=\"neg\"} -Inf\n");
}

TEST(TextEncoderTest, NoFamiliesNoBytes) {
  std::string out;
  EncodeText({}, out);
  EXPECT_EQ(out, "");
}

TEST(TextEncoderTest, AppendsToTheBuffer) {
  std::string out = "kept\n";
  EncodeText({{"a", "h", Kind::kGauge, {{{}, 2}}}}, out);
  EXPECT_EQ(out, "kept\n# HELP a h\n# TYPE a gauge\na 2\n");
}

// The text is written into one buffer sized before the first byte: the buffer is alive with
// every family at a scrape's peak of memory, so it should hold little more than the text.
TEST(TextEncoderTest, BufferHoldsLittleMoreThanTheText) {
  // The values differ widely in printed length, from the one character of 0 to the 24 of
  // -1.2345678901234567e-308, so a size guessed from a fixed width per number would be far off.
  const double values[] = {0,
                           -0.0,
                           1,
                           -999999,
                           999999,
                           1e6,
                           0.25,
                           -1.2345678901234567e-308,
                           std::numeric_limits<double>::quiet_NaN()};
  std::vector<PlainSample> samples;
  for (int i = 0; i < 20000; ++i) {
    samples.push_back({{{"name", "unit-" + std::to_string(i) + ".service"}, {"state", "active"}},
                       values[i % std::size(values)]});
  }
  samples.push_back({{}, 1});
  std::string out;
  EncodeText({Family("systemd_unit_state", "Systemd unit", Kind::kGauge, samples)}, out);
  EXPECT_GE(out.capacity(), out.size());
  // A string left to grow by doubling can end with nearly twice the room it needs, and such growth
  // could easily break this bound of one tenth.
  EXPECT_LE(out.capacity(), out.size() + out.size() / 10);
}

// Pieces cut anywhere, also inside a family, put together give Encode's bytes in every format.
TEST(EncodeInPiecesTest, PiecesMakeUpTheWholeExposition) {
  std::vector<Family> families;
  for (int f = 0; f < 3; ++f) {
    Family family{"systemd_f" + std::to_string(f), "help \\ \"x\"", Kind::kGauge, {}};
    for (int i = 0; i < 2000; ++i) {
      const std::string unit = "unit-" + std::to_string(i) + ".service\n";
      const LabelPair labels[] = {{"name", unit}};
      family.Add(labels, i * 0.5);
    }
    families.push_back(std::move(family));
  }
  for (FormatType format : {FormatType::kText, FormatType::kProtoDelimited, FormatType::kProtoText,
                            FormatType::kProtoCompactText}) {
    std::string whole;
    Encode(format, families, whole);
    for (size_t piece_size : {size_t{1}, size_t{100}, size_t{64 * 1024}, size_t{1} << 24}) {
      std::string joined;
      size_t pieces = 0;
      const size_t total = EncodeInPieces(
          format, families,
          [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            joined += piece;
            ++pieces;
          },
          piece_size);
      EXPECT_EQ(joined, whole) << "piece size " << piece_size;
      EXPECT_EQ(total, whole.size());
      if (format == FormatType::kText && piece_size == 100) {
        // 6000 samples of at least 38 bytes come to 228,000 bytes or more, about 2,280 pieces of
        // exactly 100; asking for over 1000 leaves room for pieces that overrun the size.
        EXPECT_GT(pieces, 1000u);
      }
      if (piece_size == size_t{1} << 24) {
        // 1 << 24 is 16 MiB, more than the whole exposition takes in these formats, so nothing is
        // cut and the callback runs once.
        EXPECT_EQ(pieces, 1u);
      }
    }
  }
}

TEST(EncodeBodyTest, CompressedBodyIsTheEncodedText) {
  const std::vector<Family> families = {
      {"a", "h", Kind::kGauge, {{{{"name", "x.service"}}, 1}, {{{"name", "y.service"}}, 2.5}}}};
  std::string text;
  EncodeText(families, text);
  size_t encoded = 0;
  EXPECT_EQ(EncodeBody(FormatType::kText, families, false, &encoded), text);
  EXPECT_EQ(encoded, text.size());
  // Set back to zero so that the second call has to report the size itself.
  encoded = 0;
  // Compared after unpacking, since compressed bytes may differ between zlib versions. The
  // reported size is that of the text before compression.
  EXPECT_EQ(test::Gunzip(EncodeBody(FormatType::kText, families, true, &encoded)), text);
  EXPECT_EQ(encoded, text.size());
}

}  // namespace
}  // namespace unitscope::metrics
