#include "endpoints/rate_limiter.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace unitscope::endpoints {
namespace {

using Clock = std::chrono::steady_clock;

// The refresher never wakes more often than this: an interval shorter than that still yields
// one token per interval, added in batches, instead of a thread spinning on a core.
constexpr std::chrono::nanoseconds kMinWake = std::chrono::milliseconds(1);
// Long intervals are slept in pieces, which keeps deadlines far from the clock's limits.
constexpr std::chrono::nanoseconds kMaxWake = std::chrono::minutes(1);

}  // namespace

RateLimiter::RateLimiter(Key, std::chrono::nanoseconds interval, int64_t size)
    : size_(size),
      limit_(interval),
      start_(Clock::now()),
      tokens_(size),
      ticker_([this](std::stop_token stop) { startRefreshTokens(std::move(stop)); }) {
  // Named before the limiter is handed out, so that it is never seen without its name.
  ::pthread_setname_np(ticker_.native_handle(), kRefresherName);
}

Status RateLimiter::Get() {
  int64_t current = tokens_.load(std::memory_order_relaxed);
  while (current > 0) {
    if (tokens_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) return {};
  }
  return unitscope::Error{std::string(kErrRateLimited)};
}

void RateLimiter::refill(int64_t count) {
  int64_t current = tokens_.load(std::memory_order_relaxed);
  while (current < size_) {
    int64_t next = size_ - current <= count ? size_ : current + count;
    if (tokens_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

// Ticks fall at start_ + k * limit_, the first one interval after construction. Each wake adds
// one token for every tick passed since the last wake, so a late wake (a loaded machine, or
// the minimum wake above) loses no rate; the bucket's size still caps what accumulates.
void RateLimiter::startRefreshTokens(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  int64_t ticks_done = 0;
  while (!stop.stop_requested()) {
    std::chrono::nanoseconds elapsed = Clock::now() - start_;
    int64_t ticks = elapsed / limit_;
    if (ticks > ticks_done) {
      refill(ticks - ticks_done);
      ticks_done = ticks;
    }
    std::chrono::nanoseconds until_next = limit_ - elapsed % limit_;
    wake.wait_for(lock, stop, std::clamp(until_next, kMinWake, kMaxWake), [] { return false; });
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size) {
  if (size <= 0) return unitscope::Error{std::string(kErrLimitNotPositive)};
  if (interval <= std::chrono::nanoseconds::zero()) {
    return unitscope::Error{std::string(kErrInvalidLimit)};
  }
  try {
    return std::make_shared<RateLimiter>(RateLimiter::Key{}, interval, size);
  } catch (const std::system_error& error) {
    return unitscope::Error{fmt::format("cannot start the rate limiter: {}", error.what())};
  }
}

HandlerFunc RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& request) {
    if (Status got = limiter->Get(); !got) {
      request.Error = got.error();
      request.Fail(429);
    }
  };
}

}  // namespace unitscope::endpoints
