/*
 * Runs two tables of cases: one feeds a single budget with times that don't go back, so a row
 * depends on the rows before it, and the other quotes separate strings with no state between them.
 * The times are computed from one start and handed over, so a minute passes without sleeping.
 */
#include "logging/line_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "logging/client_text.h"

namespace unitscope::logging {
namespace {

using namespace std::chrono_literals;

TEST(LineBudgetTest, ABurstThenOneLinePerRefillAndTheCountOfWhatWasLeftOut) {
  LineBudget budget(3, 1s);
  const auto start = LineBudget::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    std::optional<uint64_t> taken;  // nothing: left out
  } steps[] = {
      {0ms, 0},     {0ms, 0},     {0ms, 0},     // the burst
      {10ms, {}},   {500ms, {}},  {999ms, {}},  // left out until a second has passed
      {1000ms, 3},                              // one earned, with the three left out
      {1001ms, {}},                             //
      {4000ms, 1},  {4000ms, 0},  {4000ms, 0},  // three earned, never more than the burst
      {4000ms, {}},                             //
      {60000ms, 1}, {60000ms, 0}, {60000ms, 0}, {60000ms, {}},
  };
  // At 4000 ms three seconds have gone by since the line at 1000 ms, which earns three lines; the
  // first reports 1, for the line left out at 1001 ms, and resets that count.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(budget.Take(start + step.at), step.taken);
  }
}

TEST(ClientTextTest, QuotesEscapesAndCuts) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"/metrics", "\"/metrics\""},
      {"", "\"\""},
      {"/m\n[ERROR] forged", "\"/m\\n[ERROR] forged\""},
      {"\x1b[2J\"q\"\xff", "\"\\x1b[2J\\\"q\\\"\\xff\""},
      {std::string(128, 'a'), "\"" + std::string(128, 'a') + "\""},
      {std::string(900000, 'a'), "\"" + std::string(128, 'a') + "\"... (900000 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientText(c.text), c.logged);
}

}  // namespace
}  // namespace unitscope::logging
