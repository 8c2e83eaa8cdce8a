#include "metrics/encoder.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace unitscope::metrics
