#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection_registry.h"
#include "http/request_budget.h"
#include "http/request_reader.h"
#include "http/response_head.h"
#include "http/response_writer.h"
#include "http/stream.h"

namespace unitscope::http {

// One client connection: reads a request, hands it to the handler, writes the answer, and
// waits for the next one. Everything runs on the socket's strand; a handler may answer from
// any thread, the answer is posted back to the strand. Nothing that goes wrong on the way
// leaves the connection: it answers what it still can and closes.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  struct Limits {
    size_t header_bytes = 1 << 20;
    size_t body_bytes = 1 << 20;
    // From the end of the header to the end of the body: a client that declares a body and
    // never sends it is answered 408 and closed after this long.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(10);
    // After a refusal the connection reads and drops what the client still sends, for at most
    // this long, so that closing with unread input does not reset the connection before the
    // client has read the answer.
    std::chrono::milliseconds linger = std::chrono::milliseconds(500);
    // The configuration's `http` settings (and its TLS handshake timeout); no defaults here.
    // From the connection's start, or the first byte of a later request, to the end of the
    // header: a client that trickles its header holds the connection no longer than this.
    // Within it, a header must keep up kHeaderBytesPerSecond on average once kHeaderGrace
    // has passed.
    std::chrono::milliseconds read_header_timeout{};
    // Between the end of an answer and the first byte of the next request.
    std::chrono::milliseconds idle_timeout{};
    // Without a byte of the answer taken by the client: one that never reads is cut.
    std::chrono::milliseconds write_timeout{};
    // From the accept to the end of the TLS handshake.
    std::chrono::milliseconds handshake_timeout{};
  };

  // With `tls`, the connection speaks TLS. What its requests hold beyond their first bytes is
  // drawn from `budget` (none: unbounded).
  HttpConnection(boost::asio::ip::tcp::socket socket, std::weak_ptr<const Handler> handler,
                 std::shared_ptr<ConnectionRegistry> registry, Limits limits,
                 std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                 std::shared_ptr<RequestBudget> budget = nullptr);
  ~HttpConnection();

  // A header that has arrived at fewer bytes a second than this on average, after the grace, is
  // cut: a client that takes connections with a byte now and then holds each for seconds, not
  // for the whole header limit. Any real client sends a header within one or two packets.
  static constexpr size_t kHeaderBytesPerSecond = 64;
  static constexpr std::chrono::seconds kHeaderGrace{5};

  void Start();
  // Closes the connection if it is waiting for a request; a busy one closes after its answer.
  void CloseIfIdle();
  // Closes it, chosen by the registry to make room for a new connection.
  void Evict();

 private:
  // Where the connection is. Each phase but handling and closed has a deadline of its own (see
  // Limits), armed when the phase is entered.
  enum class Phase {
    kHandshaking,    // from the accept to the end of the TLS handshake; plain ones pass at once
    kIdle,           // after an answer, until the first byte of the next request
    kReadingHeader,  // from its first byte; a new connection's first one from the start
    kReadingBody,    // at its deadline the pending read is cancelled, and 408 answered
    kHandling,       // the handler has the request and answers when it can
    kWriting,        // the deadline restarts whenever the client takes bytes
    kLingering,      // after a refusal: dropping what still arrives, then closing
    kClosed,
  };

  // Starts a new connection's first request, whose header limit is already running.
  void FirstRequest();
  // After an answer: the next request, already begun when pipelined, else idle until it is.
  void NextRequest();
  // Enters the phase and arms its deadline. False when the connection has been chosen to make
  // room instead: it is closed, and the caller stops.
  bool Enter(Phase phase, std::chrono::milliseconds limit);
  // Sets the phase and tells the registry; false (and closed) as Enter.
  bool Become(Phase phase);
  // (Re)arms the current phase's deadline; a deadline that outlives its phase does nothing.
  void Limit(std::chrono::milliseconds limit);
  void LimitAt(std::chrono::steady_clock::time_point when);
  // The header phase's deadline: the header limit, or the moment the header's average rate
  // falls to the floor if nothing more arrives, whichever is first.
  std::chrono::steady_clock::time_point HeaderDeadline() const;
  std::chrono::steady_clock::time_point HeaderFloor() const;
  // The current phase's deadline has passed.
  bool Expired() const;
  void OnDeadline();
  // Closes with a debug line saying which limit the client ran into.
  void Cut(std::string_view what, std::chrono::milliseconds limit);
  void CutBecause(std::string_view why);
  void Evicted();
  // Waiting for the first byte of a request or of the handshake: a shutdown may close it.
  bool Idle() const;
  // TLS: reads the client's first bytes, answers plain HTTP with 400, else shakes hands.
  void BeginTls();
  void OnFirstBytes(boost::system::error_code error, size_t bytes);
  void Read(size_t size);
  // Draws from the budget for what the request will hold, with `more` bytes of room to read
  // into; when it is spent the request is answered 503 and false returned.
  bool Afford(size_t more);
  void OnBytes(boost::system::error_code error, size_t bytes);
  void Parse();
  void BeginBody();
  void Dispatch();
  void Refuse(unsigned status);
  void Write(HttpResponse response, const Framing& framing, bool refusal);
  // Stops sending and drops what still arrives until the client closes or the linger is over.
  void Linger();
  void Drain();
  void Close();
  // Runs one step of the connection; whatever it throws closes this connection only.
  template <typename Step>
  void Guarded(Step&& step);

  Stream socket_;
  // The server owns it and lets go once its I/O threads have stopped. Held weakly: a connection
  // may outlive the server (an answer pending in the handler's blocking work keeps it), and must
  // not keep that work, and so the handler, past the io_context that the answer is posted to.
  const std::weak_ptr<const Handler> handler_;
  std::shared_ptr<ConnectionRegistry> registry_;
  const Limits limits_;
  boost::beast::flat_buffer buffer_;
  RequestReader reader_;
  Phase phase_ = Phase::kHandshaking;
  boost::asio::steady_timer deadline_;
  // The header phase: when it began, when its limit ends, and what has arrived in it.
  std::chrono::steady_clock::time_point header_since_;
  std::chrono::steady_clock::time_point header_end_;
  size_t header_bytes_ = 0;
  std::shared_ptr<WireResponse> outgoing_;
  BudgetShare share_;
};

}  // namespace unitscope::http
