#include "http/http_connection.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/http_message.h"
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

HttpConnection::HttpConnection(net::ip::tcp::socket socket, const Handler& handler,
                               std::shared_ptr<ConnectionRegistry> registry, Limits limits,
                               std::shared_ptr<net::ssl::context> tls)
    : socket_(std::move(socket), std::move(tls)),
      handler_(handler),
      registry_(std::move(registry)),
      limits_(limits),
      reader_({.header_bytes = limits.header_bytes, .body_bytes = limits.body_bytes}),
      timer_(socket_.get_executor()),
      write_timer_(socket_.get_executor()) {}

HttpConnection::~HttpConnection() {
  if (!closed_) registry_->Remove(this);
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
    // Nothing half-written may be followed by another answer; otherwise the client is told.
    if (!closed_ && !outgoing_ && !answered_fault_) {
      answered_fault_ = true;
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
      if (self->socket_.Tls()) {
        self->BeginTls();
      } else {
        self->WaitForRequest();
      }
    });
  });
}

void HttpConnection::BeginTls() {
  timer_.expires_after(limits_.handshake_timeout);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (!error && !self->socket_.Encrypted()) self->Close();
  });
  // Nothing has been asked yet: a shutdown may close the connection.
  idle_ = true;
  socket_.async_read_some(
      buffer_.prepare(kFirstRead),
      [self = shared_from_this()](boost::system::error_code error, size_t bytes) {
        self->idle_ = false;
        self->Guarded([&] { self->OnFirstBytes(error, bytes); });
      });
}

void HttpConnection::OnFirstBytes(boost::system::error_code error, size_t bytes) {
  buffer_.commit(bytes);
  if (closed_) return;
  if (error) {
    Close();
    return;
  }
  auto first = static_cast<const unsigned char*>(buffer_.data().data())[0];
  if (first != kTlsHandshakeRecord) {
    timer_.cancel();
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
          if (self->closed_) return;
          self->timer_.cancel();
          if (error) {
            // Debug only: scanners and clients with the wrong certificate are common.
            boost::system::error_code ignored;
            auto peer = self->socket_.remote_endpoint(ignored);
            logging::Logf(logging::Level::kDebug, "http: TLS handshake error from {}:{}: {}",
                          peer.address().to_string(), peer.port(), error.message());
            self->Close();
            return;
          }
          self->WaitForRequest();
        });
      });
}

void HttpConnection::CloseIfIdle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->Close();
  });
}

void HttpConnection::WaitForRequest() {
  if (closed_) return;
  reader_.Reset();
  body_begun_ = false;
  ++request_number_;
  // A new connection's first request and a request already under way count as begun.
  header_begun_ = request_number_ == 1 || buffer_.size() > 0;
  if (header_begun_) LimitRead(limits_.read_header_timeout, "request header");
  if (buffer_.size() > 0) {
    Parse();
    return;
  }
  // Nothing of the next request has arrived: the connection is idle until the socket turns
  // readable, and a shutdown may close it.
  if (registry_->ShuttingDown()) {
    Close();
    return;
  }
  // Reading the first bytes here (rather than waiting for readiness, which may be reported
  // spuriously) tells for sure when the next request has begun.
  idle_ = true;
  if (!header_begun_) LimitRead(limits_.idle_timeout, "next request");
  socket_.async_read_some(
      buffer_.prepare(kFirstRead),
      [self = shared_from_this()](boost::system::error_code error, size_t bytes) {
        self->idle_ = false;
        self->Guarded([&] { self->OnBytes(error, bytes); });
      });
}

void HttpConnection::LimitRead(std::chrono::milliseconds limit, std::string_view what) {
  timer_.expires_after(limit);
  timer_.async_wait([self = shared_from_this(), number = request_number_, limit,
                     what](boost::system::error_code error) {
    if (error || self->closed_ || number != self->request_number_ || self->body_begun_) return;
    boost::system::error_code ignored;
    auto peer = self->socket_.remote_endpoint(ignored);
    logging::Logf(logging::Level::kDebug, "http: closed {}:{}: no {} within {} ms",
                  peer.address().to_string(), peer.port(), what, limit.count());
    self->Close();
  });
}

void HttpConnection::LimitWrite() {
  write_timer_.expires_after(limits_.write_timeout);
  write_timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (error || self->closed_) return;
    boost::system::error_code ignored;
    auto peer = self->socket_.remote_endpoint(ignored);
    logging::Logf(logging::Level::kDebug,
                  "http: closed {}:{}: the answer made no progress within {} ms",
                  peer.address().to_string(), peer.port(), self->limits_.write_timeout.count());
    self->Close();
  });
}

void HttpConnection::ReadMore() {
  socket_.async_read_some(
      buffer_.prepare(kRead),
      [self = shared_from_this()](boost::system::error_code error, size_t bytes) {
        self->Guarded([&] { self->OnBytes(error, bytes); });
      });
}

void HttpConnection::OnBytes(boost::system::error_code error, size_t bytes) {
  buffer_.commit(bytes);
  if (closed_) return;
  if (timed_out_) {
    Refuse(408);
    return;
  }
  if (error) {
    // The client went away, before a request or within one: there is no one to answer.
    Close();
    return;
  }
  if (!header_begun_) {
    header_begun_ = true;
    LimitRead(limits_.read_header_timeout, "request header");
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
      timer_.cancel();
      Dispatch();
      return;
    case RequestReader::Step::kNeedMore:
      if (reader_.HeaderDone() && !body_begun_) {
        BeginBody();
      } else {
        ReadMore();
      }
      return;
  }
}

void HttpConnection::BeginBody() {
  body_begun_ = true;
  timer_.expires_after(limits_.body_timeout);
  timer_.async_wait(
      [self = shared_from_this(), number = request_number_](boost::system::error_code error) {
        if (error || self->closed_ || number != self->request_number_ || !self->body_begun_) {
          return;
        }
        // The pending read ends with an error, and OnBytes answers 408.
        self->timed_out_ = true;
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      });
  if (!reader_.ExpectsContinue()) {
    ReadMore();
    return;
  }
  net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this()](boost::system::error_code error, size_t) {
                     self->Guarded([&] {
                       if (error) {
                         self->Close();
                       } else if (!self->closed_) {
                         self->ReadMore();
                       }
                     });
                   });
}

void HttpConnection::Dispatch() {
  body_begun_ = false;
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
                    self->Guarded([&] { self->Write(std::move(response), framing, false); });
                  });
      },
      PlainError(500, "Internal Server Error"));

  if (request.method == "OPTIONS" && request.target == "*") {
    writer.Send(HttpResponse{});
    return;
  }
  try {
    handler_(request, writer);
  } catch (...) {
    // A handler fault must not take the process down; the client still gets an answer.
    logging::Logf(logging::Level::kError, "http: exception in handler for {} {}: {}",
                  request.method, request.path, ExceptionText(std::current_exception()));
    writer.Send(PlainError(500, "Internal Server Error"));
  }
}

void HttpConnection::Refuse(unsigned status) {
  Write(ProtocolError(status), Framing{}, true);
}

void HttpConnection::Write(HttpResponse response, const Framing& framing, bool refusal) {
  if (closed_) return;
  Framing sent = framing;
  sent.keep_alive = framing.keep_alive && !refusal && !registry_->ShuttingDown();
  outgoing_ = std::make_shared<WireResponse>(ToWire(std::move(response), sent));
  std::array<net::const_buffer, 2> buffers = {net::buffer(outgoing_->head),
                                              net::buffer(outgoing_->body)};
  LimitWrite();
  // Asked before every partial write: each one that took bytes restarts the limit.
  auto progress = [self = shared_from_this(), done = size_t{0}](boost::system::error_code error,
                                                                size_t transferred) mutable {
    if (error) return size_t{0};
    if (transferred > done) {
      done = transferred;
      self->LimitWrite();
    }
    return size_t{65536};
  };
  net::async_write(socket_, buffers, std::move(progress),
                   [self = shared_from_this(), refusal](boost::system::error_code error, size_t) {
                     self->write_timer_.cancel();
                     self->Guarded([&] {
                       bool keep_alive = self->outgoing_->keep_alive;
                       self->outgoing_.reset();
                       if (error || self->closed_) {
                         self->Close();
                       } else if (refusal) {
                         self->Linger();
                       } else if (!keep_alive) {
                         self->Close();
                       } else {
                         self->WaitForRequest();
                       }
                     });
                   });
}

void HttpConnection::Linger() {
  boost::system::error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  timer_.expires_after(limits_.linger);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (!error) self->Close();
  });
  buffer_.consume(buffer_.size());
  Drain();
}

void HttpConnection::Drain() {
  socket_.async_read_some(
      buffer_.prepare(kRead),
      [self = shared_from_this()](boost::system::error_code error, size_t bytes) {
        self->buffer_.commit(bytes);
        self->buffer_.consume(bytes);
        if (error || self->closed_) {
          self->Close();
          return;
        }
        self->Guarded([&] { self->Drain(); });
      });
}

void HttpConnection::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  write_timer_.cancel();
  socket_.close(ignored);
  registry_->Remove(this);
}

}  // namespace unitscope::http
