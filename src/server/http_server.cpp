/*
 * Listens on one address and feeds accepted sockets to connections that run on a pool of I/O
 * threads. Listen binds, Serve starts the threads and blocks until accepting ends, and Shutdown
 * stops accepting, closes idle connections and waits for busy ones. Accepting is a loop on its own
 * strand with at most one accept pending; it backs off on errors and pauses at the connection
 * limit. The mutex guards the listening, serving and ended flags, while the registry carries the
 * shutdown state shared with the connections.
 */
#include "server/http_server.h"

#include <algorithm>
#include <exception>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "logging/logger.h"

namespace unitscope::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

// The closed state is told by its text, so Serve must return exactly that constant.
bool HttpServer::IsServerClosed(const Status& status) {
  return !status.ok() && status.error().text == kErrServerClosed;
}

HttpServer::HttpServer(std::string address, Handler handler, Options options)
    : address_(std::move(address)),
      options_(options),
      accept_strand_(net::make_strand(io_)),
      acceptor_(accept_strand_),
      accept_retry_(accept_strand_),
      handler_(std::move(handler)) {
  // The removal may be reported from a connection's strand, but accept_paused_ belongs to the
  // accept strand, hence the post.
  registry_->OnRemove([this] { net::post(accept_strand_, [this] { ResumeAccepting(); }); });
}

HttpServer::~HttpServer() {
  // Connections may outlive the server for a moment; none may reach it from now on.
  registry_->OnRemove(nullptr);
  registry_->BeginShutdown();
  {
    std::lock_guard lock(mu_);
    accepting_ended_ = true;
  }
  accept_ended_.notify_all();
  io_.stop();
  // The threads use the members, so they must have ended before those are destroyed; the list is
  // empty if Serve never started them.
  for (std::thread& thread : threads_) thread.join();
  // Blocking work may still post answers: io_ stays alive, stopped, until the handler is gone.
  handler_ = nullptr;
}

Status HttpServer::Listen() {
  std::lock_guard lock(mu_);
  if (registry_->ShuttingDown()) return Error{std::string(kErrServerClosed)};
  if (listening_) return Error{"http: server already listening"};
  auto address = ResolveListenAddress(address_);
  if (!address) return address.error();

  boost::system::error_code error;
  acceptor_.open(address->endpoint.protocol(), error);
  if (error) return Error{ListenError(*address, "socket", error.value())};
  acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  // With any_host, an IPv6 socket is opened to IPv4 clients too, whatever the system's default is.
  if (!error && address->any_host) acceptor_.set_option(net::ip::v6_only(false), error);
  if (error) {
    acceptor_.close(error);
    return Error{ListenError(*address, "setsockopt", error.value())};
  }
  acceptor_.bind(address->endpoint, error);
  if (error) {
    // Saved first, because close overwrites `error` with its own result.
    int number = error.value();
    acceptor_.close(error);
    return Error{ListenError(*address, "bind", number)};
  }
  // From here the system queues clients, though none is accepted until Serve runs.
  acceptor_.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    int number = error.value();
    acceptor_.close(error);
    return Error{ListenError(*address, "listen", number)};
  }
  listening_ = true;
  return {};
}

unsigned short HttpServer::Port() const {
  boost::system::error_code error;
  auto endpoint = acceptor_.local_endpoint(error);
  // Tells the port really bound, which matters when port 0 was asked for; 0 means the acceptor is
  // not open or bound.
  return error ? 0 : endpoint.port();
}

Status HttpServer::ListenAndServe() {
  if (Status listened = Listen(); !listened) return listened;
  return Serve();
}

// Blocks the caller and returns an error in every case; after an orderly end it is the one
// IsServerClosed recognises. It does not wait for open connections, which is Shutdown's part.
Status HttpServer::Serve() {
  std::unique_lock lock(mu_);
  if (registry_->ShuttingDown() || accepting_ended_) return Error{std::string(kErrServerClosed)};
  if (!listening_) return Error{"http: server is not listening"};
  if (serving_) return Error{"http: server already serving"};
  serving_ = true;
  // Keeps run() from returning while no operation is pending.
  work_.emplace(io_.get_executor());
  for (size_t i = 0; i < std::max<size_t>(options_.io_threads, 1); ++i) {
    threads_.emplace_back([this] { RunIo(); });
  }
  net::post(accept_strand_, [this] { Accept(); });
  // Waiting releases mu_, which EndAccepting needs to set the flag.
  accept_ended_.wait(lock, [&] { return accepting_ended_; });
  return Error{std::string(kErrServerClosed)};
}

void HttpServer::RunIo() {
  // Connections catch their own faults; this is the last line, so that one that slipped through
  // costs its connection (whose handler is gone with the exception) and not the process.
  for (;;) {
    try {
      // After an exception run() may simply be called again, without a restart of io_.
      io_.run();
      return;
    } catch (const std::exception& error) {
      logging::Logf(logging::Level::kError, "http: exception on an I/O thread: {}", error.what());
    } catch (...) {
      logging::Log(logging::Level::kError, "http: exception on an I/O thread");
    }
  }
}

void HttpServer::Accept() {
  // Each socket gets a strand of its own: one connection's callbacks never overlap, while
  // different connections run in parallel.
  acceptor_.async_accept(net::make_strand(io_),
                         [this](boost::system::error_code error, tcp::socket socket) {
                           OnAccept(error, std::move(socket));
                         });
}

void HttpServer::OnAccept(boost::system::error_code error, tcp::socket socket) {
  // Closing the acceptor ends the pending accept with an error, which must not be taken for one
  // worth retrying.
  if (registry_->ShuttingDown() || !acceptor_.is_open()) {
    EndAccepting();
    return;
  }
  if (error) {
    // Running out of descriptors and the like pass; back off instead of spinning.
    accept_backoff_ = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(accept_backoff_ * 2, std::chrono::milliseconds(5)),
        std::chrono::seconds(1));
    // The wait grows 5, 10, 20 and so on to 640 ms, then stays at 1000 ms; a successful accept
    // sets it back to 0.
    accept_retry_.expires_after(accept_backoff_);
    accept_retry_.async_wait([this](boost::system::error_code) {
      if (registry_->ShuttingDown()) {
        EndAccepting();
        return;
      }
      Accept();
    });
    return;
  }
  accept_backoff_ = std::chrono::milliseconds(0);
  try {
    auto connection =
        std::make_shared<HttpConnection>(std::move(socket), handler_, registry_, options_.limits,
                                         options_.tls ? options_.tls() : nullptr);
    if (registry_->Add(connection)) connection->Start();
  } catch (const std::exception& error) {
    // Out of memory for this one connection: it is dropped, accepting goes on.
    logging::Logf(logging::Level::kError, "http: Accept error: {}", error.what());
  }
  if (size_t open = registry_->Count(); open >= std::max<size_t>(options_.max_connections, 1)) {
    // A connection closing between the count and this line is not lost: its ResumeAccepting is
    // posted to this strand and runs after this function, when the flag is set.
    accept_paused_ = true;
    logging::Logf(logging::Level::kDebug,
                  "http: {} connections open, the limit: accepting paused until one closes", open);
    return;
  }
  Accept();
}

void HttpServer::ResumeAccepting() {
  // Removals below the limit arrive here too; without the flag each would start another accept
  // beside the pending one.
  if (!accept_paused_ || registry_->ShuttingDown() || !acceptor_.is_open()) return;
  if (registry_->Count() >= std::max<size_t>(options_.max_connections, 1)) return;
  accept_paused_ = false;
  Accept();
}

// May run twice, once posted by Shutdown and once from the accept it cancels; the second run
// changes nothing.
void HttpServer::EndAccepting() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  {
    std::lock_guard lock(mu_);
    accepting_ended_ = true;
  }
  accept_ended_.notify_all();
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<HttpConnection>> open = registry_->BeginShutdown();
  {
    std::lock_guard lock(mu_);
    // While serving, the acceptor belongs to its strand. Before that no thread runs io_, so a
    // posted close would never happen and it is closed here.
    if (serving_) {
      net::post(accept_strand_, [this] { EndAccepting(); });
    } else {
      boost::system::error_code error;
      if (acceptor_.is_open()) acceptor_.close(error);
      accepting_ended_ = true;
      if (error) return Error{error.message()};
    }
  }
  for (const auto& connection : open) connection->CloseIfIdle();
  // These references would keep alive a connection that leaves the registry through its
  // destructor, and the wait below would then last until the deadline.
  open.clear();
  // On a timeout the busy connections are left running, and the shutdown stays in force.
  if (!registry_->WaitEmpty(deadline)) return Error{"context deadline exceeded"};
  return {};
}

}  // namespace unitscope::server
