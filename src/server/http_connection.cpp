/*
 * Runs one client connection as a chain of asynchronous steps: wait for bytes, parse a request,
 * call the handler, write the answer, then wait again or close. Each pending step holds a shared
 * pointer to the connection, so the object lives as long as something is outstanding and must be
 * owned by a shared_ptr before Start. The state flags are touched on the socket's strand, which is
 * why calls from outside are posted there first. Closing also takes the connection out of the
 * registry that a server shutdown waits on.
 */
#include "server/http_connection.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http_date.h"
#include "server/plain_error.h"
#include "server/request_target.h"

namespace unitscope::server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kFirstRead = 4096;

// The answer to a request that cannot be served at all; the connection closes after it.
HttpResponse ProtocolError(unsigned status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.Set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

// Compares category addresses: a category is a single object, so one HTTP error code of whatever
// value leads to the one they all share.
bool IsHttpError(const boost::system::error_code& error) {
  return &error.category() == &http::make_error_code(http::error::bad_target).category();
}

}  // namespace

HttpConnection::HttpConnection(net::ip::tcp::socket socket, const Handler& handler,
                               std::shared_ptr<ConnectionRegistry> registry, Limits limits)
    : socket_(std::move(socket)),
      handler_(handler),
      registry_(std::move(registry)),
      limits_(limits) {}

HttpConnection::~HttpConnection() {
  // Covers a connection whose last reference went without Close, as when an exception drops the
  // pending step; otherwise the registry would go on counting it.
  if (!closed_) registry_->Remove(this);
}

void HttpConnection::Start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
}

void HttpConnection::CloseIfIdle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    // Posted rather than tested by the caller, because idle_ changes on the strand.
    if (self->idle_) self->Close();
  });
}

void HttpConnection::WaitForRequest() {
  if (closed_) return;
  // The last read may have taken in the start of a pipelined request; waiting on the socket for
  // bytes already held could stall for good.
  if (buffer_.size() > 0) {
    ReadRequest();
    return;
  }
  // Nothing of the next request has arrived: the connection is idle until the socket turns
  // readable, and a shutdown may close it.
  if (registry_->ShuttingDown()) {
    // A shutdown that begins just after this check is not missed: its CloseIfIdle is posted to the
    // strand, runs after this function and finds idle_ set.
    Close();
    return;
  }
  // Reading the first bytes here (rather than waiting for readiness, which may be reported
  // spuriously) tells for sure when the next request has begun.
  idle_ = true;
  socket_.async_read_some(
      buffer_.prepare(kFirstRead),
      [self = shared_from_this()](boost::system::error_code error, std::size_t bytes) {
        self->idle_ = false;
        self->buffer_.commit(bytes);
        if (error || self->closed_) {
          self->Close();
          return;
        }
        self->ReadRequest();
      });
}

void HttpConnection::ReadRequest() {
  // A parser handles one message, so each request gets a new one; the limits have to be set again
  // with it.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
  parser_->body_limit(limits_.body_bytes);
  // Bytes already in buffer_ are parsed before the socket is read, and those past the end of this
  // message stay there for the next request.
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                     self->OnRead(error);
                   });
}

void HttpConnection::OnRead(boost::system::error_code error) {
  if (closed_) return;
  if (!error) {
    Dispatch();
    return;
  }
  if (error == http::error::header_limit) {
    Write(ProtocolError(431, "431 Request Header Fields Too Large"), false, false);
  } else if (error == http::error::bad_version) {
    // Only HTTP/1.x is spoken here (HTTP/2 clients fall back on this answer).
    Write(ProtocolError(505, "505 HTTP Version Not Supported"), false, false);
  } else if (error == http::error::body_limit) {
    Write(ProtocolError(413, "413 Request Entity Too Large"), false, false);
  } else if (IsHttpError(error) && error != http::error::end_of_stream &&
             error != http::error::partial_message) {
    // A malformed request gets an answer, but the connection cannot go on, since where the next
    // request starts is unknown. A stream that ended, even in mid-message, has no complete request
    // to answer and is closed.
    Write(ProtocolError(400, "400 Bad Request"), false, false);
  } else {
    Close();
  }
}

void HttpConnection::Dispatch() {
  // `message` refers into parser_, so whatever is needed later is copied out before the reset
  // below.
  const auto& message = parser_->get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  size_t hosts = 0;
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (field.name() == http::field::host) ++hosts;
  }
  bool keep_alive = message.keep_alive();
  version_ = request.version;
  parser_.reset();

  auto target = ParseRequestTarget(request.method, request.target);
  // HTTP/1.1 requires exactly one Host header.
  bool bad_host = hosts > 1 || (request.version >= 11 && hosts == 0 && request.method != "CONNECT");
  if (!target || bad_host) {
    Write(ProtocolError(400, "400 Bad Request"), false, false);
    return;
  }
  request.path = std::move(target->path);
  request.raw_query = std::move(target->raw_query);

  bool head = request.method == "HEAD";
  // The writer keeps the connection alive until the handler is done with it, even if the answer
  // comes much later. HEAD and keep-alive are captured by value because the parser is gone by
  // then.
  ResponseWriter writer([self = shared_from_this(), head, keep_alive](HttpResponse response) {
    net::post(self->socket_.get_executor(),
              [self, head, keep_alive, response = std::move(response)]() mutable {
                self->Write(std::move(response), head, keep_alive);
              });
  });

  if (request.method == "OPTIONS" && request.target == "*") {
    writer.Send(HttpResponse{});
    return;
  }
  try {
    handler_(request, writer);
  } catch (const std::exception&) {
    // A handler bug must not take the process down; the client still gets an answer.
    writer.Send(PlainError(500, "Internal Server Error"));
  }
}

void HttpConnection::Write(HttpResponse response, bool head, bool keep_alive) {
  if (closed_) return;
  // Asked again at write time: a connection that was busy when the shutdown began ignored
  // CloseIfIdle, and closes through this instead.
  keep_alive = keep_alive && !registry_->ShuttingDown();

  // The serializer refers to the response, so both live together on the heap until the write has
  // completed.
  outgoing_ = std::make_shared<Outgoing>();
  Response& out = outgoing_->response;
  out.version(11);
  out.result(response.status);
  // insert keeps repeated names as separate fields, where set would leave the last one.
  for (auto& [name, value] : response.headers) out.insert(name, value);
  if (out.find(http::field::date) == out.end()) {
    out.set(http::field::date, FormatHttpDate(std::chrono::system_clock::now()));
  }
  // Taken before the body is dropped for HEAD: a 12-byte body still gives "Content-Length: 12"
  // with nothing after the headers.
  out.content_length(response.body.size());
  if (!keep_alive) {
    out.set(http::field::connection, "close");
  } else if (version_ == 10) {
    // HTTP/1.0 closes by default, so keeping the connection has to be said; HTTP/1.1 keeps it open
    // without a word.
    out.set(http::field::connection, "keep-alive");
  }
  if (!head) out.body() = std::move(response.body);
  outgoing_->serializer.emplace(out);

  auto on_written = [self = shared_from_this(), keep_alive](boost::system::error_code error,
                                                            std::size_t) {
    self->outgoing_.reset();
    if (error || !keep_alive) {
      self->Close();
      return;
    }
    self->WaitForRequest();
  };
  if (head) {
    http::async_write_header(socket_, *outgoing_->serializer, std::move(on_written));
  } else {
    http::async_write(socket_, *outgoing_->serializer, std::move(on_written));
  }
}

void HttpConnection::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  // Closing cancels a pending read or write; its callback then comes back here with an error and
  // stops at closed_, so the registry entry is removed once.
  socket_.close(ignored);
  registry_->Remove(this);
}

}  // namespace unitscope::server
