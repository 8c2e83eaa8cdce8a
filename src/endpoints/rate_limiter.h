#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "endpoints/middleware.h"

namespace unitscope::endpoints {

// The limiter's fixed errors; callers may compare these texts.
inline constexpr std::string_view kErrLimitNotPositive = "limit must be greater than zero";
inline constexpr std::string_view kErrInvalidLimit = "invalid limit";
inline constexpr std::string_view kErrRateLimited = "rate limited";

// A token bucket: a burst of at most `size` requests, then one more per interval. The bucket is
// a counter, so even a huge size costs nothing; one refresher thread adds the tokens and ends
// with the limiter.
class RateLimiter {
  struct Key {};

 public:
  // The refresher thread carries this name, so that it can be seen in /proc.
  static constexpr const char* kRefresherName = "rate-limiter";

  // Use NewRateLimiter, which checks the arguments.
  RateLimiter(Key, std::chrono::nanoseconds interval, int64_t size);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without ever waiting; kErrRateLimited when none is left.
  Status Get();

  int64_t Tokens() const { return tokens_.load(std::memory_order_relaxed); }
  int64_t Size() const { return size_; }
  std::chrono::nanoseconds Interval() const { return limit_; }

 private:
  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                             int64_t size);

  void startRefreshTokens(std::stop_token stop);
  // Adds up to `count` tokens; what does not fit is dropped.
  void refill(int64_t count);

  const int64_t size_;
  const std::chrono::nanoseconds limit_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> tokens_;
  // Last: it starts once everything it reads exists, and is stopped and joined first.
  std::jthread ticker_;
};

// Checks the size first, then the interval; the bucket starts full and the refresher runs
// until the limiter goes.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size);

// Answers 429 with the limiter's error when it has no token left; otherwise lets the request on.
HandlerFunc RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

}  // namespace unitscope::endpoints
