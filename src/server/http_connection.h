#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/connection_registry.h"
#include "server/discard_body.h"
#include "server/response_writer.h"

namespace unitscope::server {

// One client connection: reads a request, hands it to the handler, writes the answer, and
// waits for the next one. Everything runs on the socket's strand; a handler may answer from
// any thread, the answer is posted back to the strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  struct Limits {
    size_t header_bytes = 1 << 20;
    size_t body_bytes = 1 << 20;
  };

  // The handler must outlive every call the I/O threads make into the connection.
  HttpConnection(boost::asio::ip::tcp::socket socket, const Handler& handler,
                 std::shared_ptr<ConnectionRegistry> registry, Limits limits);
  ~HttpConnection();

  void Start();
  // Closes the connection if it is waiting for a request; a busy one closes after its answer.
  void CloseIfIdle();

 private:
  using Parser = boost::beast::http::request_parser<DiscardBody>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  struct Outgoing {
    Response response;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
        serializer;
  };

  void WaitForRequest();
  void ReadRequest();
  void OnRead(boost::system::error_code error);
  void Dispatch();
  void Write(HttpResponse response, bool head, bool keep_alive);
  void Close();

  boost::asio::ip::tcp::socket socket_;
  const Handler& handler_;
  std::shared_ptr<ConnectionRegistry> registry_;
  const Limits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::shared_ptr<Outgoing> outgoing_;
  unsigned version_ = 11;
  bool idle_ = false;
  bool closed_ = false;
};

}  // namespace unitscope::server
