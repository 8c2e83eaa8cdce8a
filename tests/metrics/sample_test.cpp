/*
 * Checks NewConstSample against a descriptor with three labels: three values give a sample, while
 * none or four give an error that states both counts.
 */
#include "metrics/sample.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace unitscope::metrics {
namespace {

TEST(NewConstSampleTest, TakesLabelValuesThatFitTheDescriptor) {
  const Desc desc{"systemd_unit_state", "Systemd unit", {"name", "type", "state"}};
  const std::vector<std::string_view> fit = {"a.service", "service", "active"};
  auto sample = NewConstSample(desc, Kind::kGauge, fit, 1);
  ASSERT_TRUE(sample) << sample.error().text;
  // Addresses are compared, not contents: the sample points at the caller's descriptor and values,
  // so both must outlive it.
  EXPECT_EQ(sample->desc, &desc);
  EXPECT_EQ(sample->label_values.data(), fit.data());
  EXPECT_EQ(sample->value, 1);

  for (const std::vector<std::string_view>& values :
       {std::vector<std::string_view>{}, std::vector<std::string_view>{"a", "b", "c", "d"}}) {
    auto refused = NewConstSample(desc, Kind::kGauge, values, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "inconsistent label cardinality: expected 3 label values but got " +
                  std::to_string(values.size()));
  }
}

}  // namespace
}  // namespace unitscope::metrics
