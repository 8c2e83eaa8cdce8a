/*
 * Queues logins by client address and lets tokens in the worker pool run them in order of rank.
 * Check admits a login to its peer's waiting list and then submits a Ticket, whose start leads to
 * RunNext and whose refusal or destruction leads to Refused. peers_, seen_ and ready_ change
 * together under mu_: a peer has one entry in seen_, and one in ready_ exactly while it has logins
 * waiting. Bcrypt and the done callbacks run after mu_ is released, which is why answers are first
 * collected in a vector.
 */
#include "access/login_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace unitscope::access {
namespace {

// Bounds the size of a key, since AddressKey returns text that is no address as it stands.
constexpr size_t kMaxAddressText = 64;

// 1200 ms becomes 2 s, so a client that waits as told does not come back while it is still
// blocked.
std::chrono::seconds RoundUp(LoginGate::Clock::duration wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
  return std::max(seconds, std::chrono::seconds(1));
}

}  // namespace

// One token's stake in the pool. Whatever becomes of the token, exactly one of these happens:
// it starts (a login runs), it is late (the logins whose wait is up are refused), or it is
// refused or dropped without either (a login is refused in its place, so that none is left
// without a token to answer it).
class LoginGate::Ticket {
 public:
  Ticket(std::weak_ptr<LoginGate> gate, uint64_t id) : gate_(std::move(gate)), id_(id) {}
  // Both callbacks given to the pool share the ticket, so this runs once the last of them is gone.
  // Passing false takes out one login, not all the late ones.
  ~Ticket() {
    if (auto gate = gate_.lock(); gate && !used_) gate->Refused(id_, false);
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  void Start() {
    // Set before RunNext, which may throw: the destructor would otherwise refuse a second login
    // for the same token.
    used_ = true;
    if (auto gate = gate_.lock()) gate->RunNext();
  }
  void Refuse(http::WorkerPool::Refusal why) {
    used_ = true;
    if (auto gate = gate_.lock()) gate->Refused(id_, why == http::WorkerPool::Refusal::kLate);
  }

 private:
  // Weak: a token left in the pool must not keep the gate, nor the logins it holds.
  const std::weak_ptr<LoginGate> gate_;
  // Equals the id of the Pending it came with; used only to find that login again on a refusal.
  const uint64_t id_;
  bool used_ = false;
};

std::shared_ptr<LoginGate> LoginGate::New(std::shared_ptr<http::WorkerPool> pool,
                                          std::chrono::milliseconds wait, Limits limits,
                                          std::function<Clock::time_point()> now) {
  if (!now) now = [] { return Clock::now(); };
  // Check calls weak_from_this, which works only on a gate that a shared_ptr owns.
  return std::make_shared<LoginGate>(Key{}, std::move(pool), wait, limits, std::move(now));
}

LoginGate::LoginGate(Key, std::shared_ptr<http::WorkerPool> pool, std::chrono::milliseconds wait,
                     Limits limits, std::function<Clock::time_point()> now)
    : pool_(std::move(pool)), wait_(wait), limits_(limits), now_(std::move(now)) {}

std::string LoginGate::AddressKey(std::string_view remote) {
  std::string text(remote.substr(0, std::min(remote.size(), kMaxAddressText)));
  // inet_pton does not take a scope suffix such as "%eth0".
  if (size_t scope = text.find('%'); scope != std::string::npos) text.resize(scope);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  // The last four bytes are the IPv4 address, so a client has the same key whichever kind of
  // socket it came in on.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
  }
  // Clearing the low 64 bits gives all hosts of a /64 one key, and inet_ntop writes different
  // spellings of an address alike.
  std::memset(&v6.s6_addr[8], 0, 8);
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) + "/64" : text;
}

void LoginGate::Verified(std::string_view remote) {
  const std::string key = AddressKey(remote);
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  Clear(key, it->second);
  ForgetIfIdle(key);
}

size_t LoginGate::addresses() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

// The new turn is higher than all earlier ones, which puts the peer behind others with equal
// strikes. Call it only while the peer has no entry in ready_.
void LoginGate::Ready(const std::string& key, Peer& peer) {
  peer.turn = ++turns_;
  ready_.emplace(peer.strikes, peer.turn, key);
}

// Finds the entry by rebuilding its rank, so it must run before strikes or turn change; afterwards
// it would erase nothing and leave a stale entry.
void LoginGate::Unready(const std::string& key, const Peer& peer) {
  ready_.erase(Rank{peer.strikes, peer.turn, key});
}

void LoginGate::Strike(const std::string& key, Peer& peer, Clock::time_point now, bool failed) {
  const bool ready = !peer.waiting.empty();
  if (ready) Unready(key, peer);
  // Caps both counters well below the overflow of an int.
  constexpr int kMost = 1 << 20;
  peer.strikes = std::min(peer.strikes + 1, kMost);
  // Refusals count here too, so a client that keeps pushing puts off the moment when forget_after
  // clears it.
  peer.last_strike = now;
  if (failed) {
    peer.failures = std::min(peer.failures + 1, kMost);
    // With the default limits the fifth failure in a row blocks for 1 s, the sixth for 2 s, the
    // ninth for 16 s, and the tenth for 30 s, since 32 s is over the maximum.
    const int beyond = peer.failures - limits_.back_off_after;
    if (beyond >= 0) {
      auto back_off = limits_.max_back_off;
      // Keeps the shift and the product in range; from here on the maximum applies anyway.
      if (beyond < 30) {
        back_off = std::min(back_off, limits_.first_back_off * (int64_t{1} << beyond));
      }
      peer.blocked_until = now + back_off;
    }
  }
  // Same turn, new rank.
  if (ready) ready_.emplace(peer.strikes, peer.turn, key);
}

// last_strike may keep its old value, as Admit reads it only when strikes is above zero.
void LoginGate::Clear(const std::string& key, Peer& peer) {
  const bool ready = !peer.waiting.empty();
  if (ready) Unready(key, peer);
  peer.strikes = 0;
  peer.failures = 0;
  peer.blocked_until = {};
  if (ready) ready_.emplace(peer.strikes, peer.turn, key);
}

void LoginGate::Drop(const std::string& key, Peer& peer, std::deque<Pending>::iterator pending,
                     Clock::time_point now, std::vector<Answer>& answers) {
  answers.push_back({std::move(pending->done), {Verdict::kBusy, {}}});
  // Has to come before the erase: Strike tells from waiting whether the peer is in ready_, so
  // after the last login has left it would not remove the entry.
  Unready(key, peer);
  peer.waiting.erase(pending);
  if (!peer.waiting.empty()) ready_.emplace(peer.strikes, peer.turn, key);
  Strike(key, peer, now, false);
}

void LoginGate::ForgetIfIdle(const std::string& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  const Peer& peer = it->second;
  // A peer with strikes stays, or a client could shed its rank and back-off just by pausing.
  if (peer.strikes == 0 && peer.running == 0 && peer.waiting.empty()) {
    seen_.erase(peer.seen);
    peers_.erase(it);
  }
}

// Returns null for a refused login. The caller presets refusal to kBusy, and only the back-off
// case changes it.
LoginGate::Peer* LoginGate::Admit(const std::string& key, Clock::time_point now, Outcome& refusal) {
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    if (peers_.size() >= limits_.addresses) {
      // The least recently seen address with nothing under way makes room; its failures go
      // with it, which takes as many addresses as the table holds.
      auto idle = std::find_if(seen_.begin(), seen_.end(), [&](const std::string& old) {
        const Peer& peer = peers_.at(old);
        return peer.running == 0 && peer.waiting.empty();
      });
      // Every peer is busy, so the newcomer is refused without an entry and gets no strike.
      if (idle == seen_.end()) return nullptr;
      // The key is read from the list node, so the node goes last.
      peers_.erase(*idle);
      seen_.erase(idle);
    }
    it = peers_.emplace(key, Peer{}).first;
    seen_.push_back(key);
    it->second.seen = std::prev(seen_.end());
  } else {
    // splice moves the node without invalidating the iterator held in seen.
    seen_.splice(seen_.end(), seen_, it->second.seen);
  }
  Peer& peer = it->second;
  // Comes before the checks below, whose strikes would renew last_strike.
  if (peer.strikes > 0 && now - peer.last_strike >= limits_.forget_after) Clear(key, peer);
  if (now < peer.blocked_until) {
    refusal = {Verdict::kBackOff, RoundUp(peer.blocked_until - now)};
    Strike(key, peer, now, false);
    return nullptr;
  }
  // With a limit of 2, one login running and one waiting make the third a refusal.
  if (peer.running + peer.waiting.size() >= limits_.per_address) {
    Strike(key, peer, now, false);
    return nullptr;
  }
  return &peer;
}

void LoginGate::Check(std::string_view remote, std::shared_ptr<BasicAuth> auth,
                      BasicCredentials login, Done done) {
  std::shared_ptr<http::WorkerPool> pool = pool_.lock();
  if (!pool) {
    done({Verdict::kBusy, {}});
    return;
  }
  const std::string key = AddressKey(remote);
  const Clock::time_point now = now_();
  uint64_t id = 0;
  {
    Outcome refusal{Verdict::kBusy, {}};
    std::unique_lock lock(mu_);
    Peer* peer = Admit(key, now, refusal);
    if (peer == nullptr) {
      lock.unlock();
      done(refusal);
      return;
    }
    id = ++ids_;
    // Only the first waiting login enters the peer in ready_; later ones share that entry and its
    // turn.
    if (peer->waiting.empty()) Ready(key, *peer);
    // The deadline uses the real clock, like the one given to the pool, while now_ serves strikes
    // and back-off.
    peer->waiting.push_back(
        Pending{id, std::move(auth), std::move(login), std::move(done), Clock::now() + wait_});
  }
  // Outside the lock: a refused or dropped token comes back into the gate.
  auto ticket = std::make_shared<Ticket>(weak_from_this(), id);
  (void)pool->Submit([ticket] { ticket->Start(); }, Clock::now() + wait_,
                     [ticket](http::WorkerPool::Refusal why) { ticket->Refuse(why); });
}

void LoginGate::TakeLate(Clock::time_point now, std::vector<Answer>& answers) {
  // Keys are collected first because Drop changes ready_, which would upset the loop over it.
  std::vector<std::string> late;
  for (const Rank& rank : ready_) {
    const std::string& key = std::get<2>(rank);
    // Looking at the front is enough: deadlines are set under the lock with the same wait_, so
    // they never decrease along the queue.
    if (peers_.at(key).waiting.front().deadline <= now) late.push_back(key);
  }
  const Clock::time_point strike_time = now_();
  for (const std::string& key : late) {
    Peer& peer = peers_.at(key);
    while (!peer.waiting.empty() && peer.waiting.front().deadline <= now) {
      Drop(key, peer, peer.waiting.begin(), strike_time, answers);
    }
  }
}

void LoginGate::TakeOne(uint64_t id, std::vector<Answer>& answers) {
  // Nothing waits any more, so the token has no login to answer for.
  if (ready_.empty()) return;
  // Its own login if it still waits, else the one last in the order of service.
  std::string key = std::get<2>(*std::prev(ready_.end()));
  for (const auto& [address, peer] : peers_) {
    auto own = std::find_if(peer.waiting.begin(), peer.waiting.end(),
                            [id](const Pending& one) { return one.id == id; });
    if (own != peer.waiting.end()) {
      key = address;
      break;
    }
  }
  Peer& peer = peers_.at(key);
  auto pending = std::find_if(peer.waiting.begin(), peer.waiting.end(),
                              [id](const Pending& one) { return one.id == id; });
  // The token's own login was already taken by another token, so the newest login of the
  // last-ranked address goes instead, which keeps tokens and logins in step.
  if (pending == peer.waiting.end()) pending = std::prev(peer.waiting.end());
  Drop(key, peer, pending, now_(), answers);
}

void LoginGate::Refused(uint64_t id, bool late) {
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mu_);
    if (late) {
      // May find nothing, if another token has already taken the late logins.
      TakeLate(Clock::now(), answers);
    } else {
      TakeOne(id, answers);
    }
  }
  for (Answer& answer : answers) answer.done(answer.outcome);
}

void LoginGate::RunNext() {
  std::vector<Answer> late;
  std::string key;
  Pending next;
  {
    std::lock_guard lock(mu_);
    // Logins whose wait is up are refused rather than run late, as the pool would have.
    TakeLate(Clock::now(), late);
    if (!ready_.empty()) {
      auto first = ready_.begin();
      key = std::get<2>(*first);
      ready_.erase(first);
      Peer& peer = peers_.at(key);
      next = std::move(peer.waiting.front());
      peer.waiting.pop_front();
      // Counted under the same lock as the pop, so that the address at no point looks idle and
      // loses its entry.
      ++peer.running;
      // A fresh turn makes the round robin: if A has two logins, B one and their strikes are
      // equal, they run A, B, A.
      if (!peer.waiting.empty()) Ready(key, peer);
    }
  }
  for (Answer& answer : late) answer.done(answer.outcome);
  // No login was picked, so next still has its empty done.
  if (!next.done) return;
  bool good = false;
  try {
    good = next.auth->Check(next.login);
  } catch (...) {
    // Gives the slot back even on an exception; otherwise running would stay too high and use up
    // the address's share for good. It counts as a failed login.
    Finish(key, false);
    throw;  // the pool logs it; the writer's fallback answers
  }
  // Before the answer, so that a client that reacts at once finds its slot free and its standing
  // up to date.
  Finish(key, good);
  next.done({good ? Verdict::kGood : Verdict::kWrong, {}});
}

void LoginGate::Finish(const std::string& key, bool good) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  // A running login keeps its peer from being evicted or forgotten, so the entry is normally
  // there.
  if (it == peers_.end()) return;
  Peer& peer = it->second;
  --peer.running;
  if (good) {
    Clear(key, peer);
  } else {
    Strike(key, peer, now_(), true);
  }
  ForgetIfIdle(key);
}

}  // namespace unitscope::access
