/*
 * Checks how shares draw on one common budget. A share's first kFree bytes cost nothing, and what
 * the live shares hold beyond them may together not pass the limit. Hold takes a share's new
 * total, not an increment, so each step builds on the ones before.
 */
#include "http/request_budget.h"

#include <gtest/gtest.h>

#include <memory>

namespace unitscope::http {
namespace {

constexpr size_t kFree = RequestBudget::kFreeBytes;

TEST(RequestBudgetTest, SharesDrawOnlyWhatTheyHoldBeyondTheirFreeBytes) {
  auto budget = std::make_shared<RequestBudget>(1000);
  BudgetShare small(budget);
  EXPECT_TRUE(small.Hold(kFree));
  EXPECT_EQ(budget->Drawn(), 0u);

  BudgetShare large(budget);
  EXPECT_TRUE(large.Hold(kFree + 600));
  EXPECT_EQ(budget->Drawn(), 600u);
  // Growth that would pass the limit is refused and changes nothing.
  BudgetShare other(budget);
  // 600 of 1000 are drawn, so 400 are left beyond the free bytes.
  EXPECT_FALSE(other.Hold(kFree + 401));
  EXPECT_TRUE(other.Hold(kFree + 400));
  EXPECT_EQ(budget->Drawn(), 1000u);
  EXPECT_FALSE(large.Hold(kFree + 601));
  EXPECT_EQ(budget->Drawn(), 1000u);

  // Shrinking always succeeds and gives back at once.
  EXPECT_TRUE(large.Hold(kFree + 100));
  EXPECT_EQ(budget->Drawn(), 500u);
  EXPECT_TRUE(large.Hold(0));
  EXPECT_EQ(budget->Drawn(), 400u);
}

TEST(RequestBudgetTest, AShareGivesBackWhenItGoes) {
  auto budget = std::make_shared<RequestBudget>(1000);
  {
    BudgetShare share(budget);
    ASSERT_TRUE(share.Hold(kFree + 1000));
    EXPECT_EQ(budget->Drawn(), 1000u);
  }
  EXPECT_EQ(budget->Drawn(), 0u);
}

TEST(RequestBudgetTest, WithoutABudgetEverythingFits) {
  BudgetShare share(nullptr);
  // Limit() is 0 here, yet 2^40 bytes fit: without a budget, 0 means no limit.
  EXPECT_TRUE(share.Hold(size_t{1} << 40));
  EXPECT_EQ(share.Limit(), 0u);
}

}  // namespace
}  // namespace unitscope::http
