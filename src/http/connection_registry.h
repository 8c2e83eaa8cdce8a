#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace unitscope::http {

class HttpConnection;

// The open connections of one HTTP server, so that a shutdown can close the idle ones and wait
// for the busy ones, and so that a new connection at a limit can take the place of one that has
// not got anywhere. Shared with the connections, which may outlive the server briefly.
class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // What a connection is doing, as far as making room goes.
  enum class Hold {
    kIdle,        // waiting for the next request on a kept-alive connection
    kUnfinished,  // in its handshake or header: no request yet
    kBusy,        // reading a body, handling, writing or closing: never made to give way
  };

  enum class Admission { kAdmitted, kShuttingDown, kNoRoom, kAddressFull };
  struct Admitted {
    Admission admission = Admission::kAdmitted;
    // Chosen to make room; the caller closes it (HttpConnection::Evict).
    std::shared_ptr<HttpConnection> evicted;
  };

  // Adds a new, unfinished connection from `address` (none for a UNIX socket). At
  // `per_address` connections from its address, that address's longest-waiting idle, else
  // unfinished, connection is chosen to give way; else the new one is refused. The same at `cap`
  // connections in all. A connection chosen is not chosen again, and no longer counts.
  Admitted Admit(const std::shared_ptr<HttpConnection>& connection,
                 const std::optional<boost::asio::ip::address>& address, size_t cap,
                 size_t per_address);
  // A connection's new phase, from now on. False when it has been chosen to give way: it closes
  // instead of going on.
  bool Report(const HttpConnection* connection, Hold hold);
  void Remove(const HttpConnection* connection);
  size_t Count();
  // Whether a connection could be admitted below `cap`, counting the ones that could give way.
  // When not, the next removal or connection that turns idle or unfinished calls the callback
  // set with OnRoom, once.
  bool RoomOrWait(size_t cap);
  // Called under the registry's lock; replaced or cleared (empty) by the owner, which must clear
  // it before it goes.
  void OnRoom(std::function<void()> room);

  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  // Refuses new connections from now on and returns those still open.
  std::vector<std::shared_ptr<HttpConnection>> BeginShutdown();
  // True when every connection closed before the deadline.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    std::weak_ptr<HttpConnection> connection;
    std::optional<boost::asio::ip::address> address;
    Hold hold = Hold::kUnfinished;
    Clock::time_point since;
    bool evicted = false;
  };

  // Open connections not chosen to give way.
  size_t Standing() const { return open_.size() - evicted_; }
  // The one to give way, if any, among all or those from `address`; marks it. Null when the one
  // chosen is being destroyed already.
  std::optional<std::shared_ptr<HttpConnection>> ChooseLocked(
      const boost::asio::ip::address* address);
  void NotifyRoomLocked();

  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::condition_variable empty_;
  std::map<const HttpConnection*, Entry> open_;
  // Standing connections per client address.
  std::map<boost::asio::ip::address, size_t> per_address_;
  size_t evicted_ = 0;
  // Standing connections that are idle or unfinished.
  size_t yielding_ = 0;
  bool room_wanted_ = false;
  std::function<void()> room_;
};

}  // namespace unitscope::http
