#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace unitscope::http {

// A connection's byte stream: plain TCP, or TLS over TCP once the handshake is done, behind one
// interface so that the HTTP code does not care which. Before the handshake a TLS stream reads
// and writes the socket as it is, so that a client speaking plain HTTP can still be told off.
// Like the socket, it is used from its strand only.
class Stream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;

  // TLS when `tls` is given.
  Stream(tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls)
      : tls_context_(std::move(tls)) {
    if (tls_context_) {
      tls_.emplace(std::move(socket), *tls_context_);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  bool Tls() const { return tls_.has_value(); }
  bool Encrypted() const { return encrypted_; }

  executor_type get_executor() { return Socket().get_executor(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (encrypted_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      Socket().async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (encrypted_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      Socket().async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

  // The server side of the handshake, starting with bytes already read from the socket. From
  // its success on, reads and writes are encrypted.
  template <typename Handler>
  void AsyncHandshake(boost::asio::const_buffer received, Handler&& handler) {
    tls_->async_handshake(boost::asio::ssl::stream_base::server, received,
                          [this, handler = std::forward<Handler>(handler)](
                              boost::system::error_code error, size_t used) mutable {
                            if (!error) encrypted_ = true;
                            handler(error, used);
                          });
  }

  // The peer's certificate was checked during the handshake; this is only for logs.
  tcp::endpoint remote_endpoint(boost::system::error_code& error) const {
    return Socket().remote_endpoint(error);
  }
  void cancel(boost::system::error_code& error) { Socket().cancel(error); }
  // A TLS stream is shut down at the TCP level: the answer before it is complete by its
  // framing, and a client that wants more is told by the closed connection.
  void shutdown(tcp::socket::shutdown_type what, boost::system::error_code& error) {
    Socket().shutdown(what, error);
  }
  void close(boost::system::error_code& error) { Socket().close(error); }

 private:
  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
  const tcp::socket& Socket() const { return tls_ ? tls_->next_layer() : *plain_; }

  // Kept alive by each connection that uses it, across reloads of the configuration.
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  std::optional<tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<tcp::socket>> tls_;
  bool encrypted_ = false;
};

}  // namespace unitscope::http
