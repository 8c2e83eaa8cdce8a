#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace unitscope::http {

// The bytes that requests being read or handled hold across all connections of a server: their
// read buffers and their parsed headers. Each connection holds its first kFreeBytes on its own,
// which is more than any real client's request needs, so a scraper never draws from the budget;
// what a connection holds beyond that is drawn from it, and a request that finds it spent is
// refused. Many large requests at once then cost at most the budget, not their number times the
// header limit.
class RequestBudget {
 public:
  static constexpr size_t kFreeBytes = 32 * 1024;

  explicit RequestBudget(size_t bytes) : limit_(bytes) {}

  // False, and nothing drawn, when that would take the budget past its limit.
  bool Draw(size_t bytes);
  void Return(size_t bytes);
  size_t Limit() const { return limit_; }
  size_t Drawn() const { return drawn_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> drawn_{0};
};

// What one connection has drawn from its server's budget; returned when it goes.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetShare() { Hold(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // The connection will hold `bytes` in all from now on. False, and nothing changed, when the
  // budget cannot cover the growth; shrinking always succeeds.
  bool Hold(size_t bytes);
  // The budget's limit; zero when unbounded.
  size_t Limit() const { return budget_ ? budget_->Limit() : 0; }

 private:
  std::shared_ptr<RequestBudget> budget_;  // none: unbounded
  size_t drawn_ = 0;
};

}  // namespace unitscope::http
