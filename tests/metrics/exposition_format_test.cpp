/*
 * Checks how a reply's format and compression are chosen from request headers, by running tables
 * of header values through the negotiation functions and comparing the outcome. A row pairs one
 * input with its expected result and rows share no state, so they can be added or moved freely.
 * Accept yields a payload type together with an escaping name, and that same pair is what the
 * Content-Type text is made from. Accept-Encoding yields only a choice between identity and gzip.
 * The checks are EXPECTs, so a failing row does not hide the rows after it.
 */
#include "metrics/exposition_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace unitscope::metrics {
namespace {

// Written without spaces after the semicolons and without a quality, so a row can append ";q=..."
// or another parameter. With nothing appended the entry has quality 1.
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

TEST(ExpositionFormatTest, ContentTypes) {
  // The parameters come in a fixed order, each after a semicolon and a space, with escaping last.
  // The text format carries version and charset; the protobuf formats share media type and proto
  // and are told apart by encoding.
  const struct {
    ExpositionFormat format;
    const char* content_type;
  } cases[] = {
      {{FormatType::kText, "underscores"},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {{FormatType::kProtoDelimited, "underscores"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {{FormatType::kProtoText, "dots"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=dots"},
      {{FormatType::kProtoCompactText, "allow-utf-8"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=allow-utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.format.ContentType(), c.content_type);
}

TEST(ExpositionFormatTest, NegotiatesFormatFromAccept) {
  // A std::string, because the rows join it to literals with +, which two character pointers do
  // not allow.
  const std::string delimited = kDelimited;
  // An entry must match in all its parameters before its quality matters. In
  // "text/plain;version=1.0.0," followed by the delimited type at q=0.2, the text entry would have
  // quality 1, but its version is not one that is served, so the entry at 0.2 is chosen. When no
  // entry fits, the result falls back to text with underscores.
  const struct {
    // nullopt stands for a request without the header, "" for a header with no content; both must
    // give the default.
    std::optional<std::string> accept;
    FormatType type;
    const char* escaping;
  } cases[] = {
      {std::nullopt, FormatType::kText, "underscores"},
      {"", FormatType::kText, "underscores"},
      {"*/*", FormatType::kText, "underscores"},
      // Prometheus 2.x, plain and with native histograms.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       FormatType::kText, "underscores"},
      {delimited + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", FormatType::kProtoDelimited,
       "underscores"},
      // Quality decides, not the order of the entries.
      {"text/plain;version=0.0.4;q=0.5," + delimited + ";q=0.7", FormatType::kProtoDelimited,
       "underscores"},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       FormatType::kProtoText, "underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       FormatType::kProtoCompactText, "underscores"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", FormatType::kText,
       "underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       FormatType::kText, "underscores"},
      {"text/plain;version=1.0.0," + delimited + ";q=0.2", FormatType::kProtoDelimited,
       "underscores"},
      {"text/plain;version=", FormatType::kText, "underscores"},
      {"text/plain;version=0.0.4;escaping=dots", FormatType::kText, "dots"},
      {delimited + ";escaping=allow-utf-8", FormatType::kProtoDelimited, "allow-utf-8"},
      {"text/plain;escaping=bogus", FormatType::kText, "underscores"},
      // An escaping seen on an earlier entry stays for the one that selects the format.
      {"application/json;escaping=values, text/plain", FormatType::kText, "values"},
      {"application/json;escaping=values, text/plain;escaping=bogus", FormatType::kText, "values"},
      // On equal quality a specific type goes before a wildcard.
      {"*/*;q=0.9;escaping=dots, " + delimited + ";q=0.9", FormatType::kProtoDelimited,
       "underscores"},
      // An unreadable quality counts as zero.
      {"text/plain;q=high," + delimited + ";q=0.1", FormatType::kProtoDelimited, "underscores"},
      {"text/plain;q=nan," + delimited + ";q=0.1", FormatType::kProtoDelimited, "underscores"},
      // A quality outside [0, 1] makes its entry invalid rather than being brought into range.
      {delimited + ";q=2,text/plain;q=0.5", FormatType::kText, "underscores"},
      {delimited + ";q=-0.5,text/plain;q=0.1", FormatType::kText, "underscores"},
      {delimited + ";q=1e999,text/plain;q=0.1", FormatType::kText, "underscores"},
      {delimited + ";q=inf", FormatType::kText, "underscores"},
      {"text/plain;q=1.5;escaping=dots," + delimited + ";q=0.1", FormatType::kProtoDelimited,
       "underscores"},
      {delimited + ";q=1,text/plain;q=0", FormatType::kProtoDelimited, "underscores"},
      // Media types and parameter names are case-insensitive.
      {"Application/Vnd.Google.Protobuf;Proto=io.prometheus.client.MetricFamily;"
       "Encoding=delimited",
       FormatType::kProtoDelimited, "underscores"},
      {"garbage, ,;;, /, a/b/c", FormatType::kText, "underscores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(no header)"));
    // The view points into the row's own string, which lives until the test ends. Naming the
    // optional type in the first branch lets nullopt convert to it in the second.
    auto accept = c.accept ? std::optional<std::string_view>(*c.accept) : std::nullopt;
    ExpositionFormat format = NegotiateFormat(accept);
    EXPECT_EQ(format.type, c.type);
    EXPECT_EQ(format.escaping, c.escaping);
  }
}

// Only identity and gzip can be chosen, so other codings do not compete: in "gzip; q=0.8, br" the
// entry br has quality 1 and gzip still wins. An encoding that is not named gets no quality of its
// own, which is why plain "gzip" beats the unnamed identity. "*" covers both equally, and the tie
// goes to identity. Unlike in Accept, a quality above 1 does not drop the entry: "gzip;q=7" still
// selects gzip.
TEST(ExpositionFormatTest, NegotiatesEncodingFromAcceptEncoding) {
  const auto identity = ContentEncoding::kIdentity;
  const auto gzip = ContentEncoding::kGzip;
  const struct {
    std::optional<std::string> header;
    ContentEncoding encoding;
  } cases[] = {
      {std::nullopt, identity},
      {"", identity},
      {"gzip", gzip},
      {"gzip, deflate, br", gzip},
      {"GZip", gzip},
      {"deflate", identity},
      // Equal quality: the earlier offer, identity, wins.
      {"identity, gzip", identity},
      {"gzip, identity", identity},
      {"*", identity},
      {"gzip;q=1.0, identity;q=0.5", gzip},
      {"gzip; q=0.8, br", gzip},
      {"br;q=1, gzip;q=0.8", gzip},
      {"identity;q=0, gzip;q=0.5", gzip},
      // Quality zero refuses compression.
      {"gzip;q=0", identity},
      {"*;q=0", identity},
      {"gzip;q=0, *;q=0.5", identity},
      // An entry with an unreadable quality is left out; the others still count.
      {"gzip;q=abc", identity},
      {"gzip;q=-1", identity},
      {"identity;q=x, gzip;q=0.3", gzip},
      {"gzip;q=7", gzip},
      {" , ;q=1, gzip", gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(no header)"));
    // As with Accept, an absent header reaches the function as nullopt and not as an empty string.
    auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(NegotiateEncoding(header), c.encoding);
  }
}

}  // namespace
}  // namespace unitscope::metrics
