#include "metrics/sample.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace unitscope::metrics {
namespace {

// Values that stay inline, values that need the heap, and the edges between.
const std::vector<std::vector<std::string>> kValueSets = {
    {},
    {""},
    {"", "", ""},
    {"systemd-journald.service", "service", "active"},
    {std::string(108, 'a')},  // exactly fills the inline room with its length
    {std::string(109, 'b')},
    {std::string(40, 'c'), std::string(70, 'd'), "e", std::string(1000, 'f')},
    {std::string("nul\0inside", 10), "gr\xc3\xbc\xc3\x9f"},
};

TEST(LabelValuesTest, KeepsEveryValueThroughCopiesAndMoves) {
  for (const auto& values : kValueSets) {
    SCOPED_TRACE(values.size());
    LabelValues built;
    for (const auto& value : values) built.push_back(value);
    ASSERT_EQ(built.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(built[i], values[i]);
    EXPECT_EQ(LabelValues(values).Strings(), values);

    LabelValues copy(built);
    LabelValues assigned{"old", std::string(200, 'o')};
    assigned = built;
    LabelValues moved(std::move(built));
    EXPECT_TRUE(built.empty());  // NOLINT(bugprone-use-after-move): a moved-from value is empty
    LabelValues move_assigned{"old"};
    move_assigned = std::move(moved);
    for (const LabelValues* kept : {&copy, &assigned, &move_assigned}) {
      EXPECT_EQ(kept->Strings(), values);
    }

    // Both the moved-from and the moved-to value stay usable.
    built.push_back("again");
    move_assigned.push_back(std::string(150, 'g'));
    EXPECT_EQ(built.Strings(), std::vector<std::string>{"again"});
    EXPECT_EQ(move_assigned.size(), values.size() + 1);
    EXPECT_EQ(move_assigned[values.size()], std::string(150, 'g'));
  }
}

TEST(LabelValuesTest, AtChecksTheIndex) {
  LabelValues values{"a"};
  EXPECT_EQ(values.at(0), "a");
  EXPECT_THROW(values.at(1), std::out_of_range);
  EXPECT_THROW(LabelValues().at(0), std::out_of_range);
}

}  // namespace
}  // namespace unitscope::metrics
