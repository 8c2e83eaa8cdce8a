#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "access/basic_auth.h"
#include "http/worker_pool.h"

namespace unitscope::access {

// What LoginGate allows one client address; see there.
struct LoginLimits {
  size_t per_address = 2;
  int back_off_after = 5;
  std::chrono::milliseconds first_back_off = std::chrono::seconds(1);
  std::chrono::milliseconds max_back_off = std::chrono::seconds(30);
  std::chrono::milliseconds forget_after = std::chrono::minutes(15);
  size_t addresses = 4096;
};

// Decides whose login runs bcrypt next, so that no client can take the bcrypt threads from the
// others. Clients are told apart by address (IPv6 by its /64: one host holds a whole one).
//
// - Each address has at most `per_address` logins waiting or under way; more are refused at
//   once, so a client cannot hold a share of the queue by opening connections.
// - An address whose logins failed `back_off_after` times in a row is refused for
//   `first_back_off`, and after each further failure for twice as long as before, up to
//   `max_back_off`. A good login, also one the cache knew, or `forget_after` without a strike
//   (below) makes it a new client again. A known login never waits here either way.
// - Each address has strikes: its logins since its last good one that failed or were refused
//   (too many at once, backing off, or not started in time). Whenever a bcrypt thread comes
//   free it takes, among the addresses with a login waiting, the one with the fewest strikes,
//   and among equals the one whose turn came first (round robin: an address served goes behind
//   the others of its rank). A first login from a new address therefore waits for the bcrypt
//   runs already under way and for the first logins of other new addresses, one each per round,
//   never for the logins of an address that has failed or pushed beyond its share, however many
//   there are; those wait, and are refused when their wait is up. A flood from many addresses
//   can delay a newcomer only with addresses it has not used yet, at most one round of them.
//
// The pool runs bcrypt and bounds the waiting logins as a whole: each login puts one token in
// its queue, and a token that starts runs whichever login is first by the order above at that
// moment, not the login it came with. A token refused or dropped refuses a login in its place,
// so that every login is answered exactly once.
//
// The table of addresses holds at most `addresses`; the least recently seen idle one makes room.
class LoginGate : public std::enable_shared_from_this<LoginGate> {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = LoginLimits;

  enum class Verdict {
    kGood,
    kWrong,
    // Too many logins of this address at once, no room, or no bcrypt thread in time.
    kBusy,
    // The address is backing off; try again after `retry_after`.
    kBackOff,
  };
  struct Outcome {
    Verdict verdict = Verdict::kBusy;
    std::chrono::seconds retry_after{0};
  };
  using Done = std::function<void(Outcome)>;

  // Logins wait at most `wait` for a thread of `pool`. `now` stands in for the clock of the
  // back-off in tests. The gate does not keep the pool: its owner does, so that the pool never
  // goes on one of its own threads; without it logins are refused.
  static std::shared_ptr<LoginGate> New(std::shared_ptr<http::WorkerPool> pool,
                                        std::chrono::milliseconds wait, Limits limits = {},
                                        std::function<Clock::time_point()> now = {});

  // Checks the login against `auth` for the client at `remote` (its address as text). `done`
  // runs exactly once: on the caller's thread when refused at once, otherwise on a pool thread
  // (or the one that stops the pool). Never blocks on bcrypt.
  void Check(std::string_view remote, std::shared_ptr<BasicAuth> auth, BasicCredentials login,
             Done done);

  // A login of the client at `remote` was good without bcrypt (the cache knew it): its
  // failures and strikes end, as with any good login. Never waits on bcrypt.
  void Verified(std::string_view remote);

  // How many addresses are remembered.
  size_t addresses() const;

  // What an address is remembered by: IPv4 as it is (also mapped into IPv6), IPv6 by its /64.
  static std::string AddressKey(std::string_view remote);

  struct Key {};  // New only
  LoginGate(Key, std::shared_ptr<http::WorkerPool> pool, std::chrono::milliseconds wait,
            Limits limits, std::function<Clock::time_point()> now);

 private:
  struct Pending {
    uint64_t id = 0;
    std::shared_ptr<BasicAuth> auth;
    BasicCredentials login;
    Done done;
    Clock::time_point deadline;
  };
  // Rank in the order of service: fewest strikes first, then turn, then address.
  using Rank = std::tuple<int, uint64_t, std::string>;
  struct Peer {
    std::deque<Pending> waiting;  // in arrival order
    size_t running = 0;
    int failures = 0;  // failed logins in a row: the back-off
    int strikes = 0;   // logins since the last good one that did not verify: the rank
    Clock::time_point last_strike;
    Clock::time_point blocked_until;
    uint64_t turn = 0;  // its place in ready_ while it has logins waiting
    std::list<std::string>::iterator seen;
  };
  class Ticket;
  // A login to answer, outside the lock.
  struct Answer {
    Done done;
    Outcome outcome;
  };

  // With mu_ held.
  Peer* Admit(const std::string& key, Clock::time_point now, Outcome& refusal);
  void Ready(const std::string& key, Peer& peer);
  void Unready(const std::string& key, const Peer& peer);
  // Forgets an address in good standing with nothing waiting or under way.
  void ForgetIfIdle(const std::string& key);
  // A login of the address failed (`failed`) or was refused.
  void Strike(const std::string& key, Peer& peer, Clock::time_point now, bool failed);
  // A good login.
  void Clear(const std::string& key, Peer& peer);
  // Refuses a waiting login (a strike: the address asked for more than it got).
  void Drop(const std::string& key, Peer& peer, std::deque<Pending>::iterator pending,
            Clock::time_point now, std::vector<Answer>& answers);
  // Takes out every waiting login whose wait is up.
  void TakeLate(Clock::time_point now, std::vector<Answer>& answers);
  // Takes out the login `id` if it still waits, else the last in the order of service.
  void TakeOne(uint64_t id, std::vector<Answer>& answers);

  // A token's start: runs the first login in the order of service, if any waits.
  void RunNext();
  void Finish(const std::string& key, bool good);
  // A token refused or dropped (see Ticket).
  void Refused(uint64_t id, bool late);

  const std::weak_ptr<http::WorkerPool> pool_;
  const std::chrono::milliseconds wait_;
  const Limits limits_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Peer> peers_;
  std::list<std::string> seen_;  // least recently seen first
  std::set<Rank> ready_;         // the addresses with logins waiting
  uint64_t turns_ = 0;
  uint64_t ids_ = 0;
};

}  // namespace unitscope::access
