#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/result.h"
#include "http/connection_registry.h"
#include "http/http_connection.h"
#include "http/listen_address.h"
#include "http/passed_listener.h"
#include "http/request_budget.h"
#include "http/response_writer.h"

namespace unitscope::http {

// Plain HTTP/1.1 with keep-alive. A few I/O threads parse, route and write; handlers that may
// block hand their work elsewhere (see ResponseWriter). Each connection has its time limits
// (see HttpConnection::Limits); at most `max_connections` are open at once, and at most
// `max_connections_per_address` from one client address. At either, a new connection takes the
// place of one that has no request under way: an idle kept-alive one first, the one that has
// waited longest, else the one that has waited longest for its header (see ConnectionRegistry).
// Busy ones are never closed for it: when every connection is, accepting pauses at the cap and
// the listen backlog holds the clients that come until one closes or turns idle; at the
// per-address bound the new connection is closed at once.
class HttpServer {
 public:
  struct Options {
    size_t io_threads = 2;
    HttpConnection::Limits limits;
    size_t max_connections = 0;  // the configuration's http.max_connections
    // The configuration's http.max_connections_per_address.
    size_t max_connections_per_address = 0;
    // The configuration's http.max_request_bytes_in_flight (see RequestBudget); zero: unbounded.
    size_t max_request_bytes_in_flight = 0;
    // When set, every connection speaks TLS with the context this gives when it is accepted.
    std::function<std::shared_ptr<boost::asio::ssl::context>()> tls;
    // Sockets handed over by the service manager, served instead of binding the address.
    std::vector<PassedListener> passed;
    // Called once every listener accepts.
    std::function<void()> on_serving;
    // While the server accepts, on_heartbeat runs this often on an I/O thread; a wedged I/O loop
    // or a shut-down server stops it.
    std::chrono::microseconds heartbeat{0};
    std::function<void()> on_heartbeat;
  };

  // What serving returns once the server has been shut down.
  static constexpr std::string_view kErrServerClosed = "http: Server closed";
  static bool IsServerClosed(const Status& status);

  HttpServer(std::string address, Handler handler, Options options);
  // Stops all I/O at once; waits for handlers' blocking work that is still running.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& Address() const { return address_; }

  // Binds and listens (or adopts the passed sockets); nothing is accepted before Serve.
  Status Listen();
  // Accepts connections until Shutdown; then returns kErrServerClosed.
  Status Serve();
  Status ListenAndServe();
  // The bound port of the first listener, once listening (useful with port 0).
  unsigned short Port() const;

  // Stops accepting, closes idle connections and waits for busy ones to finish their answer,
  // until the deadline ("context deadline exceeded" after it).
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  void RunIo();
  Status Bind();
  Status Adopt();
  void Accept(size_t index);
  void OnAccept(size_t index, boost::system::error_code error, boost::asio::ip::tcp::socket socket);
  void EndAccepting();
  // An accepted connection, not yet admitted.
  struct Accepted {
    std::shared_ptr<HttpConnection> connection;
    std::optional<boost::asio::ip::address> address;
    boost::asio::ip::tcp::endpoint peer;
  };
  // An acceptor held back at the cap, and the connection it accepted last if that found no room.
  struct Paused {
    size_t index = 0;
    std::unique_ptr<Accepted> accepted;
  };
  // Admits what was accepted, if anything, and accepts the next unless there is no room for it.
  void Continue(size_t index, std::unique_ptr<Accepted> accepted);
  // Admits the connection (making room for it) or refuses it: false when there is no room (every
  // connection is busy) and it must wait.
  bool Admit(Accepted& accepted);
  // On the accept strand: accepts again once there is room below the cap.
  void ResumeAccepting();
  void Beat();

  const std::string address_;
  const Options options_;
  const std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  const std::shared_ptr<RequestBudget> budget_;

  std::mutex mu_;
  std::condition_variable accept_ended_;
  bool listening_ = false;
  bool serving_ = false;
  bool accepting_ended_ = false;
  std::chrono::milliseconds accept_backoff_{0};
  // Acceptors held back at the connection cap; touched on the accept strand only.
  std::vector<Paused> paused_;

  // Declaration order is destruction order in reverse, and the destructor lets go of the handler
  // (and whatever blocking work it owns) as soon as the I/O threads have stopped, before the
  // acceptors and the io_context that its answers are posted to. Connections hold it only weakly,
  // so nothing keeps it longer.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  // Filled by Listen before any accept runs, never resized afterwards.
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
  boost::asio::steady_timer accept_retry_;
  boost::asio::steady_timer heartbeat_;
  std::shared_ptr<const Handler> handler_;
  std::vector<std::thread> threads_;
};

}  // namespace unitscope::http
