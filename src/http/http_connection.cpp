#include "http/http_connection.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/http_message.h"
#include "logging/client_text.h"
#include "logging/line_budget.h"
#include "logging/logger.h"

namespace unitscope::http {
namespace {

namespace net = boost::asio;

constexpr size_t kFirstRead = 4096;
constexpr size_t kRead = 16384;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The first byte of a TLS client's first record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// The answer to a request that cannot be served at all; the connection closes after it.
HttpResponse ProtocolError(unsigned status) {
  std::string text;
  switch (status) {
    case 408:
      text = "408 Request Timeout";
      break;
    case 413:
      text = "413 Request Entity Too Large";
      break;
    case 431:
      text = "431 Request Header Fields Too Large";
      break;
    case 500:
      text = "500 Internal Server Error";
      break;
    case 503:
      text = "503 Service Unavailable";
      break;
    case 505:
      // Only HTTP/1.x is spoken here (HTTP/2 clients fall back on this answer).
      text = "505 HTTP Version Not Supported";
      break;
    default:
      status = 400;
      text = "400 Bad Request";
  }
  HttpResponse response;
  response.status = status;
  response.Set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

// What a client that speaks plain HTTP to a TLS port is told, in the clear.
HttpResponse PlainHttpToTls() {
  HttpResponse response = ProtocolError(400);
  response.body = "Client sent an HTTP request to an HTTPS server.\n";
  return response;
}

std::string ExceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

HttpConnection::HttpConnection(net::ip::tcp::socket socket, std::weak_ptr<const Handler> handler,
                               std::shared_ptr<ConnectionRegistry> registry, Limits limits,
                               std::shared_ptr<net::ssl::context> tls,
                               std::shared_ptr<RequestBudget> budget)
    : socket_(std::move(socket), std::move(tls)),
      handler_(std::move(handler)),
      registry_(std::move(registry)),
      limits_(limits),
      reader_({.header_bytes = limits.header_bytes, .body_bytes = limits.body_bytes}),
      deadline_(socket_.get_executor()),
      share_(std::move(budget)) {}

HttpConnection::~HttpConnection() {
  if (phase_ != Phase::kClosed) registry_->Remove(this);
}

template <typename Step>
void HttpConnection::Guarded(Step&& step) {
  try {
    step();
  } catch (...) {
    std::string what = ExceptionText(std::current_exception());
    boost::system::error_code ignored;
    auto peer = socket_.remote_endpoint(ignored);
    logging::Logf(logging::Level::kError, "http: exception serving {}:{}: {}",
                  peer.address().to_string(), peer.port(), what);
    // Nothing half-written or already refused may be followed by another answer; otherwise the
    // client is told.
    if (phase_ != Phase::kWriting && phase_ != Phase::kLingering && phase_ != Phase::kClosed) {
      try {
        Write(ProtocolError(500), Framing{}, true);
        return;
      } catch (...) {
      }
    }
    Close();
  }
}

void HttpConnection::Start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Guarded([&] {
      // A shutdown may have closed it first.
      if (self->phase_ == Phase::kClosed) return;
      if (self->socket_.Tls()) {
        self->BeginTls();
      } else {
        self->FirstRequest();
      }
    });
  });
}

void HttpConnection::Evict() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::kClosed) self->Evicted();
  });
}

void HttpConnection::Evicted() {
  CutBecause("made room for a new connection");
}

bool HttpConnection::Become(Phase phase) {
  phase_ = phase;
  ConnectionRegistry::Hold hold = ConnectionRegistry::Hold::kBusy;
  if (phase == Phase::kIdle) hold = ConnectionRegistry::Hold::kIdle;
  if (phase == Phase::kHandshaking || phase == Phase::kReadingHeader) {
    hold = ConnectionRegistry::Hold::kUnfinished;
  }
  if (registry_->Report(this, hold)) return true;
  Evicted();
  return false;
}

bool HttpConnection::Enter(Phase phase, std::chrono::milliseconds limit) {
  if (!Become(phase)) return false;
  if (phase == Phase::kReadingHeader) {
    header_since_ = std::chrono::steady_clock::now();
    header_end_ = header_since_ + limit;
    // Pipelined bytes already read belong to this header.
    header_bytes_ = buffer_.size();
    LimitAt(HeaderDeadline());
  } else {
    Limit(limit);
  }
  return true;
}

std::chrono::steady_clock::time_point HttpConnection::HeaderFloor() const {
  return header_since_ +
         std::max<std::chrono::milliseconds>(
             kHeaderGrace, std::chrono::milliseconds(header_bytes_ * 1000 / kHeaderBytesPerSecond));
}

std::chrono::steady_clock::time_point HttpConnection::HeaderDeadline() const {
  return std::min(HeaderFloor(), header_end_);
}

void HttpConnection::Limit(std::chrono::milliseconds limit) {
  LimitAt(std::chrono::steady_clock::now() + limit);
}

void HttpConnection::LimitAt(std::chrono::steady_clock::time_point when) {
  deadline_.expires_at(when);
  // A wait that had already ended when the deadline was moved is not cancelled: it runs, and
  // must find the same phase and its deadline passed to act.
  deadline_.async_wait(
      [self = shared_from_this(), phase = phase_](boost::system::error_code error) {
        if (error || self->phase_ != phase || !self->Expired()) return;
        self->Guarded([&] { self->OnDeadline(); });
      });
}

bool HttpConnection::Expired() const {
  return deadline_.expiry() <= std::chrono::steady_clock::now();
}

void HttpConnection::OnDeadline() {
  switch (phase_) {
    case Phase::kHandshaking:
      Cut("no TLS handshake", limits_.handshake_timeout);
      return;
    case Phase::kLingering:
      Close();
      return;
    case Phase::kIdle:
      Cut("no next request", limits_.idle_timeout);
      return;
    case Phase::kReadingHeader: {
      // Bytes that came since the deadline was armed moved the floor on: it is checked again.
      const auto now = std::chrono::steady_clock::now();
      if (now >= header_end_) {
        Cut("no request header", limits_.read_header_timeout);
      } else if (now >= HeaderFloor()) {
        CutBecause(fmt::format("request header slower than {} bytes/s", kHeaderBytesPerSecond));
      } else {
        LimitAt(HeaderDeadline());
      }
      return;
    }
    case Phase::kReadingBody: {
      // The pending read ends with an error, and OnBytes answers 408.
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    case Phase::kWriting:
      Cut("the answer made no progress", limits_.write_timeout);
      return;
    case Phase::kHandling:
    case Phase::kClosed:
      return;
  }
}

void HttpConnection::Cut(std::string_view what, std::chrono::milliseconds limit) {
  CutBecause(fmt::format("{} within {} ms", what, limit.count()));
}

void HttpConnection::CutBecause(std::string_view why) {
  boost::system::error_code ignored;
  auto peer = socket_.remote_endpoint(ignored);
  logging::LogfClient(logging::Level::kDebug, "http: closed {}:{}: {}", peer.address().to_string(),
                      peer.port(), why);
  Close();
}

bool HttpConnection::Idle() const {
  // A new connection waits for its first byte in the handshake or header phase, whose limit runs
  // from the start. Nothing is consumed before the header is whole: an empty buffer there means
  // that nothing has arrived.
  return phase_ == Phase::kIdle ||
         ((phase_ == Phase::kHandshaking || phase_ == Phase::kReadingHeader) &&
          buffer_.size() == 0);
}

void HttpConnection::CloseIfIdle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->Idle()) self->Close();
  });
}

void HttpConnection::BeginTls() {
  if (!Enter(Phase::kHandshaking, limits_.handshake_timeout)) return;
  socket_.async_read_some(
      buffer_.prepare(kFirstRead),
      [self = shared_from_this()](boost::system::error_code error, size_t bytes) {
        self->Guarded([&] { self->OnFirstBytes(error, bytes); });
      });
}

void HttpConnection::OnFirstBytes(boost::system::error_code error, size_t bytes) {
  buffer_.commit(bytes);
  if (phase_ == Phase::kClosed) return;
  if (error) {
    Close();
    return;
  }
  auto first = static_cast<const unsigned char*>(buffer_.data().data())[0];
  if (first != kTlsHandshakeRecord) {
    // A request line begins with a method in capitals; anything else is not worth an answer.
    if (first >= 'A' && first <= 'Z') {
      Write(PlainHttpToTls(), Framing{}, true);
    } else {
      Close();
    }
    return;
  }
  socket_.AsyncHandshake(
      buffer_.data(), [self = shared_from_this()](boost::system::error_code error, size_t) {
        self->Guarded([&] {
          // Before the handshake is over a client cannot send a request: nothing read is kept.
          self->buffer_.consume(self->buffer_.size());
          if (self->phase_ == Phase::kClosed) return;
          if (error) {
            // Debug only: scanners and clients with the wrong certificate are common.
            boost::system::error_code ignored;
            auto peer = self->socket_.remote_endpoint(ignored);
            logging::LogfClient(logging::Level::kDebug, "http: TLS handshake error from {}:{}: {}",
                                peer.address().to_string(), peer.port(), error.message());
            self->Close();
            return;
          }
          self->FirstRequest();
        });
      });
}

void HttpConnection::FirstRequest() {
  reader_.Reset();
  if (!Enter(Phase::kReadingHeader, limits_.read_header_timeout)) return;
  if (registry_->ShuttingDown()) {
    Close();
    return;
  }
  Read(kFirstRead);
}

void HttpConnection::NextRequest() {
  reader_.Reset();
  // A large request's buffer is not kept for the small ones that follow.
  if (buffer_.capacity() > RequestBudget::kFreeBytes) buffer_.shrink_to_fit();
  share_.Hold(buffer_.capacity());
  if (buffer_.size() > 0) {
    if (!Enter(Phase::kReadingHeader, limits_.read_header_timeout)) return;
    Parse();
    return;
  }
  if (registry_->ShuttingDown()) {
    Close();
    return;
  }
  // Reading the first bytes here (rather than waiting for readiness, which may be reported
  // spuriously) tells for sure when the next request has begun.
  if (!Enter(Phase::kIdle, limits_.idle_timeout)) return;
  Read(kFirstRead);
}

bool HttpConnection::Afford(size_t more) {
  // The buffer grows to at most twice what it holds, or to what it must take.
  const size_t length = buffer_.size();
  const size_t room = more <= buffer_.capacity() - length ? buffer_.capacity()
                                                          : std::max(2 * length, length + more);
  if (share_.Hold(room + reader_.HeldBytes())) return true;
  boost::system::error_code ignored;
  auto peer = socket_.remote_endpoint(ignored);
  logging::LogfClient(logging::Level::kDebug,
                      "http: refused {}:{} with 503: requests in flight hold their limit of {} "
                      "bytes",
                      peer.address().to_string(), peer.port(), share_.Limit());
  Refuse(503);
  return false;
}

void HttpConnection::Read(size_t size) {
  if (!Afford(size)) return;
  socket_.async_read_some(
      buffer_.prepare(size),
      [self = shared_from_this()](boost::system::error_code error, size_t bytes) {
        self->Guarded([&] { self->OnBytes(error, bytes); });
      });
}

void HttpConnection::OnBytes(boost::system::error_code error, size_t bytes) {
  buffer_.commit(bytes);
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kReadingBody && Expired()) {
    Refuse(408);
    return;
  }
  if (error) {
    // The client went away, before a request or within one: there is no one to answer.
    Close();
    return;
  }
  if (phase_ == Phase::kIdle) {
    if (!Enter(Phase::kReadingHeader, limits_.read_header_timeout)) return;
  } else if (phase_ == Phase::kReadingHeader) {
    header_bytes_ += bytes;
  }
  Parse();
}

void HttpConnection::Parse() {
  const auto data = buffer_.data();
  size_t consumed = 0;
  RequestReader::Step step =
      reader_.Read(std::string_view(static_cast<const char*>(data.data()), data.size()), consumed);
  buffer_.consume(consumed);
  switch (step) {
    case RequestReader::Step::kRefused:
      Refuse(reader_.Refusal());
      return;
    case RequestReader::Step::kDone:
      Dispatch();
      return;
    case RequestReader::Step::kNeedMore:
      if (phase_ == Phase::kReadingHeader && reader_.HeaderDone()) {
        BeginBody();
      } else {
        Read(kRead);
      }
      return;
  }
}

void HttpConnection::BeginBody() {
  if (!Enter(Phase::kReadingBody, limits_.body_timeout)) return;
  if (!reader_.ExpectsContinue()) {
    Read(kRead);
    return;
  }
  net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this()](boost::system::error_code error, size_t) {
                     self->Guarded([&] {
                       if (error || self->phase_ == Phase::kClosed) {
                         self->Close();
                       } else if (self->Expired()) {
                         // The deadline came while nothing was pending to cancel.
                         self->Refuse(408);
                       } else {
                         self->Read(kRead);
                       }
                     });
                   });
}

void HttpConnection::Dispatch() {
  // The server lets go of its handler only once its I/O threads have stopped, so one is always
  // there; were it not, no one would be left to answer.
  std::shared_ptr<const Handler> handler = handler_.lock();
  if (!handler) {
    Close();
    return;
  }
  // The parsed header came after the last read's draw.
  if (!Afford(0)) return;
  deadline_.cancel();
  if (!Become(Phase::kHandling)) return;
  HttpRequest request = reader_.Take();
  boost::system::error_code no_peer;
  if (auto peer = socket_.remote_endpoint(no_peer); !no_peer) {
    request.remote = peer.address().to_string();
  }
  Framing framing{.head = request.method == "HEAD",
                  .keep_alive = reader_.KeepAlive(),
                  .version = request.version};
  ResponseWriter writer(
      [self = shared_from_this(), framing](HttpResponse response) {
        net::post(self->socket_.get_executor(),
                  [self, framing, response = std::move(response)]() mutable {
                    // Dropped when a fault was answered in its place.
                    if (self->phase_ != Phase::kHandling) return;
                    self->Guarded([&] { self->Write(std::move(response), framing, false); });
                  });
      },
      PlainError(500, "Internal Server Error"));

  if (request.method == "OPTIONS" && request.target == "*") {
    writer.Send(HttpResponse{});
    return;
  }
  try {
    (*handler)(request, writer);
  } catch (...) {
    // A handler fault must not take the process down; the client still gets an answer.
    logging::Logf(logging::Level::kError, "http: exception in handler for {} {}: {}",
                  logging::ClientText(request.method), logging::ClientText(request.path),
                  ExceptionText(std::current_exception()));
    writer.Send(PlainError(500, "Internal Server Error"));
  }
}

void HttpConnection::Refuse(unsigned status) {
  Write(ProtocolError(status), Framing{}, true);
}

void HttpConnection::Write(HttpResponse response, const Framing& framing, bool refusal) {
  if (phase_ == Phase::kClosed) return;
  Framing sent = framing;
  sent.keep_alive = framing.keep_alive && !refusal && !registry_->ShuttingDown();
  outgoing_ = std::make_shared<WireResponse>(ToWire(std::move(response), sent));
  std::array<net::const_buffer, 2> buffers = {net::buffer(outgoing_->head),
                                              net::buffer(outgoing_->body)};
  if (!Enter(Phase::kWriting, limits_.write_timeout)) return;
  // Asked before every partial write: each one that took bytes restarts the limit.
  auto progress = [self = shared_from_this(), done = size_t{0}](boost::system::error_code error,
                                                                size_t transferred) mutable {
    if (error) return size_t{0};
    if (transferred > done) {
      done = transferred;
      self->Limit(self->limits_.write_timeout);
    }
    return size_t{65536};
  };
  net::async_write(socket_, buffers, std::move(progress),
                   [self = shared_from_this(), refusal](boost::system::error_code error, size_t) {
                     self->Guarded([&] {
                       bool keep_alive = self->outgoing_->keep_alive;
                       self->outgoing_.reset();
                       if (error || self->phase_ == Phase::kClosed) {
                         self->Close();
                       } else if (refusal) {
                         self->Linger();
                       } else if (!keep_alive) {
                         self->Close();
                       } else {
                         self->NextRequest();
                       }
                     });
                   });
}

void HttpConnection::Linger() {
  boost::system::error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  if (!Enter(Phase::kLingering, limits_.linger)) return;
  buffer_.consume(buffer_.size());
  Drain();
}

void HttpConnection::Drain() {
  socket_.async_read_some(
      buffer_.prepare(kRead),
      [self = shared_from_this()](boost::system::error_code error, size_t bytes) {
        self->buffer_.commit(bytes);
        self->buffer_.consume(bytes);
        if (error || self->phase_ == Phase::kClosed) {
          self->Close();
          return;
        }
        self->Guarded([&] { self->Drain(); });
      });
}

void HttpConnection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  boost::system::error_code ignored;
  deadline_.cancel();
  socket_.close(ignored);
  registry_->Remove(this);
}

}  // namespace unitscope::http
