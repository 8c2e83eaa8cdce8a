/*
 * Tests WorkerPool through its public calls: how many threads serve the jobs, which jobs wait,
 * which are refused and what Stop does to both. Jobs that must stay busy block in a Gate, so a
 * test can fill the workers, look at the pool while nothing finishes, then open the gate and wait
 * for the count of passed jobs. A weak pointer to a value owned by a job's closure shows when the
 * pool has destroyed that job. The tests' waits for a promise or a gate count end after 10 s, so a
 * lost job shows as a failed check.
 */
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace unitscope::http {
namespace {

using namespace std::chrono_literals;

// Holds jobs until opened, counting how many are inside at once.
class Gate {
 public:
  // The wait releases mu_, so several jobs can be inside together. After Open a job goes straight
  // through but is still counted.
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    // The peak never goes down, so it can be read after the jobs have left.
    most_inside_ = std::max(most_inside_, inside_);
    // One condition variable serves both the held jobs and the test in WaitFor, so notify_all is
    // needed to reach whichever side is affected.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `inside` jobs are held or `passed` went through; false after 10 s.
  bool WaitFor(int inside, int passed = 0) {
    std::unique_lock lock(mu_);
    // Both conditions must hold together. Since inside_ falls as jobs leave, a test waits with (2)
    // while the gate is shut and with (0, 6) after opening it.
    return changed_.wait_for(lock, 10s, [&] { return inside_ >= inside && passed_ >= passed; });
  }
  int MostInside() {
    std::lock_guard lock(mu_);
    return most_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int most_inside_ = 0;
  int passed_ = 0;
};

TEST(WorkerPoolTest, ThreadsAreReusedAcrossJobs) {
  WorkerPool pool(2);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    // Each job is awaited before the next is submitted, so the set gathers ids from 20 separate
    // runs, of which at most two may differ.
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(std::this_thread::get_id()); }).ok());
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    threads.insert(future.get());
  }
  EXPECT_LE(threads.size(), 2u);
  // The submitting thread's id must be missing: Submit hands the job over instead of running it in
  // place.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(WorkerPoolTest, NoMoreThanSizeJobsRunAtOnceAndTheRestWaitTheirTurn) {
  WorkerPool pool(2);
  Gate gate;
  // Two jobs enter the gate and four have to wait, since no worker comes free while it is shut.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Submit([&gate] { gate.Pass(); }).ok());
  ASSERT_TRUE(gate.WaitFor(2));
  // Time for a third job to start, if the bound let it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.MostInside(), 2);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor(0, 6));
  // Checked again after all six have passed, so the bound also held while the waiting jobs were
  // being taken up.
  EXPECT_EQ(gate.MostInside(), 2);
}

TEST(WorkerPoolTest, AFailedJobDoesNotCostAWorker) {
  // With a single worker, the third job can run only if that worker outlives both throws. The
  // thrown int does not derive from std::exception, so a handler for that type alone would let it
  // escape the thread and end the process.
  WorkerPool pool(1);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job bug"); }).ok());
  ASSERT_TRUE(pool.Submit([] { throw 42; }).ok());
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }).ok());
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPoolTest, ARefusedJobIsGoneBeforeSubmitReturnsAndNeverRuns) {
  WorkerPool pool(1);
  pool.Stop();
  // The closure becomes the sole owner of the value, so `watch` expires exactly when the pool
  // destroys the closure.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  Status submitted = pool.Submit([held = std::move(held), &ran] { ran = true; });
  ASSERT_FALSE(submitted.ok());
  EXPECT_EQ(submitted.error().text, "worker pool stopped");
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, StopWaitsForRunningJobsAndDropsWaitingOnes) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<bool> running_finished = false;
  std::atomic<bool> waiting_ran = false;
  // This job occupies the only worker, which keeps the next one waiting. WaitFor(1) below makes
  // sure it is running, not waiting, when Stop begins.
  ASSERT_TRUE(pool.Submit([&] {
                    gate.Pass();
                    running_finished = true;
                  })
                  .ok());
  ASSERT_TRUE(pool.Submit([&] { waiting_ran = true; }).ok());
  ASSERT_TRUE(gate.WaitFor(1));

  // Stop blocks until the running job ends, and that job needs gate.Open() from this thread, so
  // calling Stop here directly would deadlock.
  std::thread stopper([&] { pool.Stop(); });
  // Submit fails from the moment Stop has begun; only then may the running job end.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Probes accepted before Stop has begun are empty jobs that just join the waiting ones. The
  // first refusal ends the loop.
  while (pool.Submit([] {}).ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  gate.Open();
  stopper.join();
  EXPECT_TRUE(running_finished);
  EXPECT_FALSE(waiting_ran);
}

TEST(WorkerPoolTest, AWaitingJobPastItsDeadlineNeverRunsAndItsExpiryDoes) {
  WorkerPool pool(1);
  Gate gate;
  ASSERT_TRUE(pool.Submit([&gate] { gate.Pass(); }).ok());
  ASSERT_TRUE(gate.WaitFor(1));

  std::atomic<bool> late_ran = false;
  std::atomic<bool> patient_ran = false;
  std::promise<std::thread::id> expired;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // The job cannot start within its 100 ms because the gate holds the only worker.
  ASSERT_TRUE(pool.Submit([&, held = std::move(held)] { late_ran = true; },
                          WorkerPool::Clock::now() + 100ms,
                          [&](WorkerPool::Refusal refusal) {
                            EXPECT_EQ(refusal, WorkerPool::Refusal::kLate);
                            // The dropped job is gone before its expiry runs.
                            EXPECT_TRUE(watch.expired());
                            expired.set_value(std::this_thread::get_id());
                          })
                  .ok());
  // Waits behind the same blocked worker but with 60 s to spare, so it must outlast its
  // neighbour's expiry and run once the gate opens.
  ASSERT_TRUE(
      pool.Submit([&] { patient_ran = true; }, WorkerPool::Clock::now() + 60s,
                  [](WorkerPool::Refusal) { ADD_FAILURE() << "refused while a worker was free"; })
          .ok());
  // Answered while the only worker is still stuck.
  auto expiry = expired.get_future();
  ASSERT_EQ(expiry.wait_for(10s), std::future_status::ready);
  // Not the submitting thread, and the only worker is inside the gate, so the expiry has to come
  // from a further thread.
  EXPECT_NE(expiry.get(), std::this_thread::get_id());

  gate.Open();
  // Submitted last to a single worker, this job marks the point by which the earlier ones have
  // been dealt with.
  std::promise<void> after;
  ASSERT_TRUE(pool.Submit([&after] { after.set_value(); }).ok());
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(patient_ran);
}

// Only jobs beyond the free workers wait; beyond the waiting bound a job is refused at once, on
// the caller's thread, and the bound frees again as jobs end.
TEST(WorkerPoolTest, JobsBeyondTheWaitingBoundAreRefusedAtOnce) {
  // Two workers and one waiting place: the three gate jobs fill the pool, and the fourth is one
  // too many.
  WorkerPool pool(2, 1);
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&gate] { gate.Pass(); }).ok());

  std::atomic<bool> ran = false;
  std::optional<WorkerPool::Refusal> refused;
  std::thread::id refused_on;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // Submit reports ok although the job is refused: with a refusal callback the answer goes there,
  // while the plain form below returns it as an error.
  ASSERT_TRUE(pool.Submit([&, held = std::move(held)] { ran = true; },
                          WorkerPool::Clock::now() + 60s,
                          [&](WorkerPool::Refusal refusal) {
                            EXPECT_TRUE(watch.expired());
                            refused = refusal;
                            refused_on = std::this_thread::get_id();
                          })
                  .ok());
  EXPECT_EQ(refused, WorkerPool::Refusal::kFull);
  EXPECT_EQ(refused_on, std::this_thread::get_id());
  Status plain = pool.Submit([&] { ran = true; });
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text, "worker pool full");

  ASSERT_TRUE(gate.WaitFor(2));
  EXPECT_EQ(gate.MostInside(), 2);
  gate.Open();
  // Waits for all three to pass, so that the waiting place is free before the next Submit.
  ASSERT_TRUE(gate.WaitFor(0, 3));
  std::promise<void> after;
  ASSERT_TRUE(pool.Submit([&after] { after.set_value(); }).ok());
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace unitscope::http
