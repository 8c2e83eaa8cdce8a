// Who runs bcrypt next: per client address, a bound on logins at once, a back-off after failures,
// and an order of service in which a flood from some addresses cannot hold another's first login.
#include "access/login_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/worker_pool.h"

namespace unitscope::access {
namespace {

using namespace std::chrono_literals;
using Verdict = LoginGate::Verdict;

constexpr char kHash[] = "$2b$04$not.a.real.hash.only.the.fake.verifier.reads.it.......";

// A verifier that takes "secret" and nothing else, without bcrypt.
bool Secret(const std::string& password, const std::string&) {
  return password == "secret";
}

std::shared_ptr<BasicAuth> Users(BasicAuth::Verifier verify = Secret) {
  return std::make_shared<BasicAuth>(std::map<std::string, std::string>{{"alice", kHash}},
                                     std::move(verify));
}

// The outcome of one login, from whichever thread gives it.
struct Asked {
  std::shared_ptr<std::promise<LoginGate::Outcome>> promise =
      std::make_shared<std::promise<LoginGate::Outcome>>();
  std::future<LoginGate::Outcome> future = promise->get_future();

  LoginGate::Done Done() const {
    return [promise = promise](LoginGate::Outcome outcome) { promise->set_value(outcome); };
  }
  bool Answered() { return future.wait_for(0s) == std::future_status::ready; }
  LoginGate::Outcome Get() {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
};

Asked Ask(LoginGate& gate, const std::string& remote, const std::shared_ptr<BasicAuth>& auth,
          const std::string& password) {
  Asked asked;
  gate.Check(remote, auth, {"alice", password}, asked.Done());
  return asked;
}

// Holds every verification until released.
struct Latch {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  BasicAuth::Verifier Verifier() const {
    return [opened = opened](const std::string& password, const std::string& hash) {
      opened.wait();
      return Secret(password, hash);
    };
  }
};

TEST(LoginGateTest, AddressesAreKeyedByHostOrIpv6Network) {
  struct Case {
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginGate::AddressKey(c.remote), c.key) << c.remote;
  }
  // Whatever a caller passes, what is kept of it is bounded.
  EXPECT_EQ(LoginGate::AddressKey(std::string(1000, 'x')).size(), 64u);
}

// Eight addresses keep their two logins each waiting with wrong passwords, on two bcrypt threads
// that take a while per login. A first login from another address waits only for the runs
// already under way: none of the flood's waiting logins runs before it. (One queue in arrival
// order would put sixteen runs ahead of it.)
TEST(LoginGateTest, AFloodDoesNotHoldAnotherAddresssFirstLogin) {
  constexpr size_t kThreads = 2;
  constexpr int kFloodAddresses = 8;
  auto pool = std::make_shared<http::WorkerPool>(kThreads, 256);
  LoginGate::Limits limits;
  limits.back_off_after = 1 << 20;  // the order of service alone, no back-off
  auto gate = LoginGate::New(pool, 10s, limits);

  std::atomic<int> runs{0};
  std::atomic<int> probe_run{0};
  auto auth = Users([&](const std::string& password, const std::string& hash) {
    const int run = ++runs;
    if (password == "secret") probe_run = run;
    std::this_thread::sleep_for(5ms);
    return Secret(password, hash);
  });

  std::atomic<bool> stop{false};
  std::atomic<int> outstanding{0};
  std::vector<std::atomic<int>> failed(kFloodAddresses);
  std::function<void(int)> flood = [&](int address) {
    ++outstanding;
    gate->Check("127.0.0." + std::to_string(address + 2), auth, {"alice", "wrong"},
                [&, address](LoginGate::Outcome outcome) {
                  if (outcome.verdict == Verdict::kWrong) ++failed[address];
                  if (!stop) flood(address);
                  --outstanding;
                });
  };
  for (int address = 0; address < kFloodAddresses; ++address) {
    flood(address);
    flood(address);
  }
  // Every flooding address has failed once, so none is a newcomer any more.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto& count : failed) {
    while (count == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(count, 0);
  }

  const int before = runs;
  Asked probe = Ask(*gate, "127.0.0.1", auth, "secret");
  EXPECT_EQ(probe.Get().verdict, Verdict::kGood);
  // Runs started after the probe came and before its own: only those whose login a thread had
  // already taken.
  EXPECT_LE(probe_run - 1 - before, static_cast<int>(kThreads));

  stop = true;
  const auto drained = std::chrono::steady_clock::now() + 10s;
  while (outstanding > 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(outstanding, 0);
}

// An address has at most two logins waiting or under way; the third is refused at once, others
// are not touched, and the table has no room for an address while all it holds are busy.
TEST(LoginGateTest, LoginsAtOnceAreBoundedPerAddress) {
  auto pool = std::make_shared<http::WorkerPool>(2, 16);
  LoginGate::Limits limits;
  limits.addresses = 2;
  auto gate = LoginGate::New(pool, 10s, limits);
  Latch latch;
  auto auth = Users(latch.Verifier());

  Asked first = Ask(*gate, "127.0.0.2", auth, "wrong");
  Asked second = Ask(*gate, "::ffff:127.0.0.2", auth, "secret");  // the same host
  Asked third = Ask(*gate, "127.0.0.2", auth, "secret");
  ASSERT_TRUE(third.Answered());
  EXPECT_EQ(third.Get().verdict, Verdict::kBusy);
  Asked other = Ask(*gate, "127.0.0.3", auth, "secret");
  Asked no_room = Ask(*gate, "127.0.0.4", auth, "secret");
  ASSERT_TRUE(no_room.Answered());
  EXPECT_EQ(no_room.Get().verdict, Verdict::kBusy);
  EXPECT_FALSE(first.Answered());
  EXPECT_FALSE(other.Answered());

  latch.open.set_value();
  EXPECT_EQ(first.Get().verdict, Verdict::kWrong);
  EXPECT_EQ(second.Get().verdict, Verdict::kGood);
  EXPECT_EQ(other.Get().verdict, Verdict::kGood);
  // Done, the address may log in again; addresses in good standing are not kept.
  EXPECT_EQ(Ask(*gate, "127.0.0.2", auth, "secret").Get().verdict, Verdict::kGood);
  EXPECT_EQ(gate->addresses(), 0u);
}

// Failures in a row beyond the free ones refuse the address for a time that doubles up to a cap;
// a good login, or a long quiet, starts it afresh. Other addresses are not affected.
TEST(LoginGateTest, FailuresBackOffUntilAGoodLogin) {
  auto pool = std::make_shared<http::WorkerPool>(1, 16);
  auto now = std::make_shared<LoginGate::Clock::time_point>(LoginGate::Clock::now());
  LoginGate::Limits limits;
  limits.back_off_after = 2;
  limits.first_back_off = 1s;
  limits.max_back_off = 8s;
  limits.forget_after = 1h;
  auto gate = LoginGate::New(pool, 10s, limits, [now] { return *now; });
  auto auth = Users();

  struct Step {
    std::chrono::seconds wait;
    const char* remote;
    const char* password;
    Verdict verdict;
    int retry_after = 0;
  };
  const Step steps[] = {
      {0s, "127.0.0.2", "wrong", Verdict::kWrong},
      {0s, "127.0.0.2", "wrong", Verdict::kWrong},  // the last free one: 1 s from now
      {0s, "127.0.0.2", "wrong", Verdict::kBackOff, 1},
      {0s, "127.0.0.2", "secret", Verdict::kBackOff, 1},  // not even a right one runs
      {0s, "127.0.0.3", "wrong", Verdict::kWrong},
      {1s, "127.0.0.2", "wrong", Verdict::kWrong},  // 2 s
      {1s, "127.0.0.2", "wrong", Verdict::kBackOff, 1},
      {1s, "127.0.0.2", "wrong", Verdict::kWrong},  // 4 s
      {4s, "127.0.0.2", "wrong", Verdict::kWrong},  // 8 s
      {8s, "127.0.0.2", "wrong", Verdict::kWrong},  // still 8 s: the cap
      {0s, "127.0.0.2", "wrong", Verdict::kBackOff, 8},
      {8s, "127.0.0.2", "secret", Verdict::kGood},  // starts afresh
      {0s, "127.0.0.2", "wrong", Verdict::kWrong},
      {0s, "127.0.0.2", "wrong", Verdict::kWrong},
      {0s, "127.0.0.2", "wrong", Verdict::kBackOff, 1},
      {3600s, "127.0.0.2", "wrong", Verdict::kWrong},  // forgotten after an hour
      {0s, "127.0.0.2", "wrong", Verdict::kWrong},
      {0s, "127.0.0.2", "wrong", Verdict::kBackOff, 1},
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++);
    *now += step.wait;
    const LoginGate::Outcome outcome = Ask(*gate, step.remote, auth, step.password).Get();
    EXPECT_EQ(outcome.verdict, step.verdict);
    EXPECT_EQ(outcome.retry_after.count(), step.retry_after);
  }
}

// The table keeps the addresses that failed, up to its size; the least recently seen makes room,
// and an address that logged in well leaves nothing behind.
TEST(LoginGateTest, TheTableOfAddressesIsBounded) {
  auto pool = std::make_shared<http::WorkerPool>(1, 16);
  LoginGate::Limits limits;
  limits.back_off_after = 1;
  limits.first_back_off = 1h;
  limits.max_back_off = 1h;
  limits.addresses = 3;
  auto gate = LoginGate::New(pool, 10s, limits);
  auto auth = Users();
  for (const char* remote : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    EXPECT_EQ(Ask(*gate, remote, auth, "wrong").Get().verdict, Verdict::kWrong);
  }
  EXPECT_EQ(Ask(*gate, "127.0.0.2", auth, "wrong").Get().verdict, Verdict::kBackOff);
  EXPECT_EQ(gate->addresses(), 3u);
  // 127.0.0.1 was seen least recently: it goes for the newcomer.
  EXPECT_EQ(Ask(*gate, "127.0.0.4", auth, "secret").Get().verdict, Verdict::kGood);
  EXPECT_EQ(gate->addresses(), 2u);
  EXPECT_EQ(Ask(*gate, "127.0.0.5", auth, "wrong").Get().verdict, Verdict::kWrong);
  EXPECT_EQ(Ask(*gate, "127.0.0.1", auth, "wrong").Get().verdict, Verdict::kWrong);
  EXPECT_EQ(gate->addresses(), 3u);
  for (const char* remote : {"127.0.0.1", "127.0.0.2", "127.0.0.5"}) {
    EXPECT_EQ(Ask(*gate, remote, auth, "wrong").Get().verdict, Verdict::kBackOff) << remote;
  }
}

// Every login is answered once, also when the pool refuses or drops the work.
TEST(LoginGateTest, LoginsThePoolCannotTakeAreRefused) {
  auto pool = std::make_shared<http::WorkerPool>(1, 1);
  auto gate = LoginGate::New(pool, 10s);
  Latch latch;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto auth = Users(
      [started, verify = latch.Verifier()](const std::string& password, const std::string& hash) {
        ++*started;
        return verify(password, hash);
      });

  Asked running = Ask(*gate, "127.0.0.2", auth, "secret");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (*started == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(*started, 1);
  Asked waiting = Ask(*gate, "127.0.0.3", auth, "secret");
  // The one waiting place is taken.
  Asked full = Ask(*gate, "127.0.0.4", auth, "secret");
  ASSERT_TRUE(full.Answered());
  EXPECT_EQ(full.Get().verdict, Verdict::kBusy);

  // Stopping drops the waiting token; its login is refused, not left unanswered.
  std::thread stopper([&] { pool->Stop(); });
  EXPECT_EQ(waiting.Get().verdict, Verdict::kBusy);
  latch.open.set_value();
  stopper.join();
  EXPECT_EQ(running.Get().verdict, Verdict::kGood);
  Asked stopped = Ask(*gate, "127.0.0.5", auth, "secret");
  ASSERT_TRUE(stopped.Answered());
  EXPECT_EQ(stopped.Get().verdict, Verdict::kBusy);
  // Without its pool the gate refuses: it does not keep the pool alive.
  pool.reset();
  Asked gone = Ask(*gate, "127.0.0.6", auth, "secret");
  ASSERT_TRUE(gone.Answered());
  EXPECT_EQ(gone.Get().verdict, Verdict::kBusy);
}

}  // namespace
}  // namespace unitscope::access
