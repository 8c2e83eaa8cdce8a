/*
 * Keeps the book of open connections under one mutex and decides which gives way when a limit is
 * reached. An entry enters through Admit, changes phase through Report and leaves through Remove;
 * the counters are adjusted in the same locked step, so they match the map. A chosen connection
 * stays in the map until Remove, though it leaves the standing counts at once.
 */
#include "http/connection_registry.h"

namespace unitscope::http {

ConnectionRegistry::Admitted ConnectionRegistry::Admit(
    const std::shared_ptr<HttpConnection>& connection,
    const std::optional<boost::asio::ip::address>& address, size_t cap, size_t per_address) {
  std::lock_guard lock(mu_);
  if (ShuttingDown()) return {.admission = Admission::kShuttingDown, .evicted = nullptr};
  Admitted admitted;
  bool made_room = false;
  if (address) {
    auto from = per_address_.find(*address);
    if (from != per_address_.end() && from->second >= per_address) {
      auto chosen = ChooseLocked(&*address);
      if (!chosen) return {.admission = Admission::kAddressFull, .evicted = nullptr};
      // This may be a null pointer, when the chosen connection is already being destroyed; its
      // place is still freed, so the new one is admitted.
      admitted.evicted = std::move(*chosen);
      made_room = true;
    }
  }
  // Choosing one from the same address has already lowered the standing count by one, so a second
  // eviction would be one too many.
  if (!made_room && Standing() >= cap) {
    auto chosen = ChooseLocked(nullptr);
    if (!chosen) return {.admission = Admission::kNoRoom, .evicted = nullptr};
    admitted.evicted = std::move(*chosen);
  }
  open_.emplace(connection.get(), Entry{.connection = connection,
                                        .address = address,
                                        .hold = Hold::kUnfinished,
                                        .since = Clock::now(),
                                        .evicted = false});
  // Looked up afresh, since ChooseLocked may have erased the count: with a limit of 1 it goes from
  // 1 to 0, is erased, and returns here as 1.
  if (address) ++per_address_[*address];
  ++yielding_;
  return admitted;
}

std::optional<std::shared_ptr<HttpConnection>> ConnectionRegistry::ChooseLocked(
    const boost::asio::ip::address* address) {
  // Idle ones first: they have had their answer. Then the one that has waited longest for a
  // header of its own. A scan costs little next to the accept it is made for.
  Entry* idle = nullptr;
  Entry* unfinished = nullptr;
  for (auto& [key, entry] : open_) {
    if (entry.evicted || entry.hold == Hold::kBusy) continue;
    // An entry without an address differs from every address, so it is skipped here.
    if (address && entry.address != *address) continue;
    Entry*& best = entry.hold == Hold::kIdle ? idle : unfinished;
    if (!best || entry.since < best->since) best = &entry;
  }
  Entry* chosen = idle ? idle : unfinished;
  if (!chosen) return std::nullopt;
  chosen->evicted = true;
  ++evicted_;
  --yielding_;
  if (chosen->address) {
    auto from = per_address_.find(*chosen->address);
    if (--from->second == 0) per_address_.erase(from);
  }
  // One that is being destroyed has no one to close, and goes by itself.
  return chosen->connection.lock();
}

bool ConnectionRegistry::Report(const HttpConnection* connection, Hold hold) {
  std::lock_guard lock(mu_);
  auto found = open_.find(connection);
  if (found == open_.end()) return true;
  Entry& entry = found->second;
  // ChooseLocked has already taken this one off the counts, so they stay untouched.
  if (entry.evicted) return false;
  const bool was_yielding = entry.hold != Hold::kBusy;
  const bool yielding = hold != Hold::kBusy;
  entry.hold = hold;
  entry.since = Clock::now();
  if (was_yielding && !yielding) --yielding_;
  if (!was_yielding && yielding) {
    ++yielding_;
    NotifyRoomLocked();
  }
  return true;
}

void ConnectionRegistry::Remove(const HttpConnection* connection) {
  std::lock_guard lock(mu_);
  auto found = open_.find(connection);
  if (found == open_.end()) return;
  const Entry& entry = found->second;
  // Its address and yielding counts were dropped when it was chosen; lowering them again could
  // wrap an unsigned count.
  if (entry.evicted) {
    --evicted_;
  } else {
    if (entry.hold != Hold::kBusy) --yielding_;
    if (entry.address) {
      auto from = per_address_.find(*entry.address);
      if (--from->second == 0) per_address_.erase(from);
    }
  }
  open_.erase(found);
  if (open_.empty()) empty_.notify_all();
  NotifyRoomLocked();
}

size_t ConnectionRegistry::Count() {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool ConnectionRegistry::RoomOrWait(size_t cap) {
  std::lock_guard lock(mu_);
  // Test and flag share one lock, so no removal can slip between them unnoticed.
  if (Standing() < cap || yielding_ > 0) return true;
  room_wanted_ = true;
  return false;
}

void ConnectionRegistry::OnRoom(std::function<void()> room) {
  std::lock_guard lock(mu_);
  room_ = std::move(room);
}

void ConnectionRegistry::NotifyRoomLocked() {
  if (!room_wanted_ || !room_) return;
  // Cleared first, so each failed RoomOrWait brings at most one call. The callback must not call a
  // method that locks mu_, which is held here.
  room_wanted_ = false;
  room_();
}

std::vector<std::shared_ptr<HttpConnection>> ConnectionRegistry::BeginShutdown() {
  std::lock_guard lock(mu_);
  // Set under the lock, so an Admit running at the same time either is in the list below or sees
  // the flag.
  shutting_down_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<HttpConnection>> open;
  for (const auto& [key, entry] : open_) {
    if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
  }
  return open;
}

bool ConnectionRegistry::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Waiting releases the lock, which lets Remove go on. Evicted connections not yet removed are
  // waited for too.
  return empty_.wait_until(lock, deadline, [&] { return open_.empty(); });
}

}  // namespace unitscope::http
