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
    // From the connection's start, or the first byte of a later request, to the end of the
    // header: a client that trickles its header holds the connection no longer than this.
    std::chrono::milliseconds read_header_timeout = std::chrono::seconds(30);
    // Between the end of an answer and the first byte of the next request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    // Without a byte of the answer taken by the client: one that never reads is cut.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    // From the accept to the end of the TLS handshake.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  };

  // The handler must outlive every call the I/O threads make into the connection. With `tls`,
  // the connection speaks TLS.
  HttpConnection(boost::asio::ip::tcp::socket socket, const Handler& handler,
                 std::shared_ptr<ConnectionRegistry> registry, Limits limits,
                 std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~HttpConnection();

  void Start();
  // Closes the connection if it is waiting for a request; a busy one closes after its answer.
  void CloseIfIdle();

 private:
  void WaitForRequest();
  // Closes the connection when the read phase of this request is still on at the timer's end.
  void LimitRead(std::chrono::milliseconds limit, std::string_view what);
  // (Re)starts the write limit: called at every step of progress.
  void LimitWrite();
  // TLS: reads the client's first bytes, answers plain HTTP with 400, else shakes hands.
  void BeginTls();
  void OnFirstBytes(boost::system::error_code error, size_t bytes);
  void ReadMore();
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
  const Handler& handler_;
  std::shared_ptr<ConnectionRegistry> registry_;
  const Limits limits_;
  boost::beast::flat_buffer buffer_;
  RequestReader reader_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer write_timer_;
  std::shared_ptr<WireResponse> outgoing_;
  unsigned long request_number_ = 0;
  bool body_begun_ = false;
  bool timed_out_ = false;
  bool answered_fault_ = false;
  bool idle_ = false;
  bool header_begun_ = false;
  bool closed_ = false;
};

}  // namespace unitscope::http
