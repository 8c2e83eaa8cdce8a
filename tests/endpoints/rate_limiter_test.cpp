#include "endpoints/rate_limiter.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoints/middleware.h"
#include "support/process_runner.h"

namespace unitscope::endpoints {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only there so that a broken limiter cannot hang the run.
constexpr auto kPatience = 10s;

std::shared_ptr<RateLimiter> MustLimiter(std::chrono::nanoseconds interval, int64_t size) {
  auto limiter = NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter.ok()) << limiter.error().text;
  return limiter.ok() ? std::move(*limiter) : nullptr;
}

// Takes tokens until the first refusal.
int64_t Drain(RateLimiter& limiter) {
  int64_t taken = 0;
  while (limiter.Get().ok()) ++taken;
  return taken;
}

long RefreshersRunning() {
  auto names = test::ThreadNames(::getpid());
  return std::count(names.begin(), names.end(), RateLimiter::kRefresherName);
}

TEST(NewRateLimiterTest, RefusesSizeFirstThenInterval) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t size;
    std::string_view error;
  } cases[] = {
      {1s, 0, kErrLimitNotPositive}, {1s, -1, kErrLimitNotPositive},
      {0s, 0, kErrLimitNotPositive}, {-1s, INT64_MIN, kErrLimitNotPositive},
      {0s, 1, kErrInvalidLimit},     {-1ns, 100, kErrInvalidLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval.count() << "ns, size " << c.size);
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.ok());
    EXPECT_EQ(limiter.error().text, c.error);
  }
  EXPECT_EQ(RefreshersRunning(), 0);
}

TEST(RateLimiterTest, StartsFullAndRefusesOnceEmpty) {
  auto limiter = MustLimiter(1h, 3);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->Tokens(), 3);
  EXPECT_EQ(Drain(*limiter), 3);
  Status refused = limiter->Get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, kErrRateLimited);
  EXPECT_EQ(limiter->Tokens(), 0);
}

// The bucket is a number: a size no queue could hold is just a count.
TEST(RateLimiterTest, HugeSizeIsACounter) {
  constexpr int64_t kSize = 1'000'000'000'000;
  auto limiter = MustLimiter(1s, kSize);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->Tokens(), kSize);
  EXPECT_TRUE(limiter->Get().ok());
  EXPECT_EQ(limiter->Tokens(), kSize - 1);
}

// The first token comes one interval after construction, not before; tokens that nobody takes
// stop accumulating at the size however long the bucket stays idle.
TEST(RateLimiterTest, RefillsOneTokenPerIntervalUpToTheSize) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t size;
  } cases[] = {{50ms, 1}, {1ms, 3}, {1ns, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval.count() << "ns, size " << c.size);
    Clock::time_point built = Clock::now();
    auto limiter = MustLimiter(c.interval, c.size);
    ASSERT_TRUE(limiter);
    int64_t taken = Drain(*limiter);
    Clock::time_point drained = Clock::now();
    EXPECT_GE(taken, c.size);
    EXPECT_LE(taken, c.size + (drained - built) / c.interval);

    Clock::time_point deadline = Clock::now() + kPatience;
    while (limiter->Tokens() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    EXPECT_GE(Clock::now() - built, c.interval);
    while (limiter->Tokens() < c.size && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Then idle for many more intervals: full, never more.
    std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(c.interval * 4, 20ms));
    EXPECT_EQ(limiter->Tokens(), c.size);
  }
}

// With no refill in sight, eight threads share the tokens exactly: none is given out twice.
TEST(RateLimiterTest, ConcurrentTakersGetEachTokenOnce) {
  constexpr int64_t kSize = 200'000;
  auto limiter = MustLimiter(1h, kSize);
  ASSERT_TRUE(limiter);
  std::atomic<int64_t> taken{0};
  std::vector<std::jthread> takers;
  for (int i = 0; i < 8; ++i) takers.emplace_back([&] { taken += Drain(*limiter); });
  takers.clear();
  EXPECT_EQ(taken.load(), kSize);
  EXPECT_EQ(limiter->Tokens(), 0);
}

// Takers race the refresher: what they get never exceeds the initial bucket plus one token per
// interval passed, and the count stays within its bounds at every look.
TEST(RateLimiterTest, ConcurrentTakersAndRefresherKeepTheCount) {
  constexpr int64_t kSize = 1000;
  constexpr auto kInterval = 50us;
  constexpr int64_t kTarget = kSize + 2000;  // well past the first bucket: the refresher did work
  Clock::time_point built = Clock::now();
  auto limiter = MustLimiter(kInterval, kSize);
  ASSERT_TRUE(limiter);

  std::atomic<int64_t> taken{0};
  std::atomic<bool> out_of_bounds{false};
  Clock::time_point deadline = Clock::now() + kPatience;
  auto done = [&] { return taken.load() >= kTarget || Clock::now() >= deadline; };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!done()) {
          if (limiter->Get().ok()) ++taken;
        }
      });
    }
    threads.emplace_back([&] {
      while (!done()) {
        int64_t tokens = limiter->Tokens();
        if (tokens < 0 || tokens > kSize) out_of_bounds = true;
      }
    });
  }
  int64_t remaining = limiter->Tokens();
  Clock::time_point ended = Clock::now();

  EXPECT_FALSE(out_of_bounds.load());
  EXPECT_GE(taken.load(), kTarget);
  EXPECT_LE(taken.load() + remaining, kSize + (ended - built) / kInterval);
}

TEST(RateLimiterTest, RefresherLivesExactlyAsLongAsTheLimiter) {
  EXPECT_EQ(RefreshersRunning(), 0);
  {
    auto limiter = MustLimiter(1ms, 10);
    ASSERT_TRUE(limiter);
    EXPECT_EQ(RefreshersRunning(), 1);
  }
  // Joined, yet the kernel may list the thread for a moment longer.
  Clock::time_point deadline = Clock::now() + kPatience;
  while (RefreshersRunning() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(RefreshersRunning(), 0);
}

struct Answered {
  bool passed = false;
  std::optional<http::HttpResponse> response;
};

Answered Through(const std::vector<HandlerFunc>& chain) {
  http::HttpRequest http;
  http.method = "GET";
  http.path = "/metrics";
  Answered answered;
  answered.passed = RunMiddlewares(
      chain, http,
      http::ResponseWriter([&](http::HttpResponse response) { answered.response = response; }));
  return answered;
}

TEST(RateLimitMiddlewareTest, PassesWhileTokensLastThenAnswers429) {
  auto limiter = MustLimiter(1h, 2);
  ASSERT_TRUE(limiter);
  std::vector<HandlerFunc> chain{RateLimitMiddleware(limiter)};
  for (int i = 0; i < 2; ++i) {
    Answered passing = Through(chain);
    EXPECT_TRUE(passing.passed);
    EXPECT_FALSE(passing.response.has_value());
  }
  Answered refused = Through(chain);
  EXPECT_FALSE(refused.passed);
  ASSERT_TRUE(refused.response.has_value());
  EXPECT_EQ(refused.response->status, 429u);
  EXPECT_EQ(refused.response->Get("Content-Type"), "text/html");
  EXPECT_EQ(refused.response->body, "rate limited");
}

// Middlewares run in list order on one shared Request; the first to answer ends the chain.
TEST(MiddlewareChainTest, RunsInOrderAndStopsAtTheFirstAnswer) {
  std::vector<std::string> ran;
  const std::vector<HandlerFunc>* seen_chain = nullptr;
  auto pass = [&](std::string name) {
    return [&ran, &seen_chain, name](Request& request) {
      ran.push_back(name);
      seen_chain = &request.handlers;
    };
  };
  auto refuse = [&](std::string name) {
    return [&ran, name](Request& request) {
      ran.push_back(name);
      request.Error = unitscope::Error{"no\nway"};
      request.Fail(403);
    };
  };

  struct Case {
    std::vector<HandlerFunc> chain;
    std::vector<std::string> ran;
    bool passed;
  } cases[] = {
      {{}, {}, true},
      {{pass("a"), pass("b")}, {"a", "b"}, true},
      {{pass("a"), refuse("b"), pass("c")}, {"a", "b"}, false},
      {{refuse("a"), refuse("b")}, {"a"}, false},
  };
  for (const Case& c : cases) {
    ran.clear();
    seen_chain = nullptr;
    Answered answered = Through(c.chain);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(answered.passed, c.passed);
    EXPECT_EQ(answered.response.has_value(), !c.passed);
    if (answered.response) {
      EXPECT_EQ(answered.response->status, 403u);
      EXPECT_EQ(answered.response->body, "no\nway");
    }
    if (seen_chain) {
      EXPECT_EQ(seen_chain, &c.chain);
    }
  }
}

}  // namespace
}  // namespace unitscope::endpoints
