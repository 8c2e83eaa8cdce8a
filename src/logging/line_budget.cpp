/*
 * Limits log lines with a token bucket: Take, under its lock, credits the whole refill periods
 * that have passed, then spends a token or counts a refusal, and the next success reports that
 * count.
 */
#include "logging/line_budget.h"

#include <algorithm>
#include <utility>

namespace unitscope::logging {

LineBudget::LineBudget(uint64_t burst, Clock::duration refill)
    : burst_(burst), refill_(refill), tokens_(burst) {}

std::optional<uint64_t> LineBudget::Take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (tokens_ == burst_) {
    refilled_ = now;  // a full budget earns nothing while it waits
  } else if (now - refilled_ >= refill_) {
    const auto earned = (now - refilled_) / refill_;
    tokens_ = std::min<uint64_t>(burst_, tokens_ + static_cast<uint64_t>(earned));
    // Short of a full budget, the remainder is kept: with a 1 s refill, 2.5 s earns 2 tokens and
    // moves refilled_ by 2 s.
    refilled_ = tokens_ == burst_ ? now : refilled_ + earned * refill_;
  }
  if (tokens_ == 0) {
    ++left_out_;
    return std::nullopt;
  }
  --tokens_;
  return std::exchange(left_out_, 0);
}

LineBudget& ClientLines() {
  static LineBudget budget(20, std::chrono::seconds(1));
  return budget;
}

}  // namespace unitscope::logging
