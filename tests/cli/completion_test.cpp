#include "cli/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unitscope::cli {
namespace {

using Words = std::vector<std::string>;

TEST(CompletionTest, OffersOptionNamesOnlyWhereAnOptionGoes) {
  const Words every = {"--help",         "--scrape_uri",          "--insecure",
                       "--config",       "--rate_limit_interval", "--rate_limit_size",
                       "--use_ratelimit"};
  struct Case {
    Words typed;
    Words offered;
  } cases[] = {
      {{"--con"}, {"--config"}},
      {{"--rate"}, {"--rate_limit_interval", "--rate_limit_size"}},
      {{"--"}, every},
      {{"-"}, every},
      {{}, {}},
      {{""}, {}},  // a plain argument goes here: the program takes none
      {{"--no-"}, {"--no-help", "--no-insecure", "--no-use_ratelimit"}},
      {{"--no-i"}, {"--no-insecure"}},
      {{"--help-"}, {}},  // hidden options are never offered
      {{"--comp"}, {}},
      {{"-c"}, {"-c"}},
      {{"-x"}, {}},
      {{"-hc"}, {}},
      {{"--config="}, {}},
      // After an option that takes a value: that value, free text.
      {{"--config", ""}, {}},
      {{"--config", "--"}, {}},
      {{"-c", "-"}, {}},
      {{"-hs", "--"}, {}},
      {{"--rate_limit_interval", "1"}, {}},
      // Values already given: options again.
      {{"--config=/x", "--ins"}, {"--insecure"}},
      {{"-c/x", "--ins"}, {"--insecure"}},
      {{"-c", "/x", "--ins"}, {"--insecure"}},
      {{"--insecure", "--us"}, {"--use_ratelimit"}},
      {{"--", "--con"}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.typed) line += " [" + word + "]";
    EXPECT_EQ(Complete(c.typed), c.offered) << line;
  }
}

}  // namespace
}  // namespace unitscope::cli
