/*
 * Keeps one lock-free byte count for the whole server and moves a connection's share of it by the
 * difference between old and new need.
 */
#include "http/request_budget.h"

namespace unitscope::http {

bool RequestBudget::Draw(size_t bytes) {
  size_t drawn = drawn_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the overflow of drawn + bytes; drawn_ stays within limit_ as long as
    // callers return only what they drew.
    if (bytes > limit_ - drawn) return false;
  } while (!drawn_.compare_exchange_weak(drawn, drawn + bytes, std::memory_order_relaxed));
  return true;
}

void RequestBudget::Return(size_t bytes) {
  drawn_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BudgetShare::Hold(size_t bytes) {
  if (!budget_) return true;
  // Holding 40 KiB draws 8 KiB; shrinking to 20 KiB gives those 8 back.
  const size_t wanted = bytes > RequestBudget::kFreeBytes ? bytes - RequestBudget::kFreeBytes : 0;
  if (wanted > drawn_) {
    if (!budget_->Draw(wanted - drawn_)) return false;
  } else {
    budget_->Return(drawn_ - wanted);
  }
  drawn_ = wanted;
  return true;
}

}  // namespace unitscope::http
