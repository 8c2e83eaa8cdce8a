#include "http/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "logging/line_budget.h"
#include "logging/logger.h"

namespace unitscope::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The client's IP address; none for a UNIX socket (one handed over by the service manager),
// whose clients have no address to tell apart.
std::optional<net::ip::address> ClientAddress(tcp::socket& socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    return std::nullopt;
  }
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return std::nullopt;
  boost::system::error_code error;
  auto endpoint = socket.remote_endpoint(error);
  if (error) return std::nullopt;
  return endpoint.address();
}

size_t AtLeastOne(size_t limit) {
  return std::max<size_t>(limit, 1);
}

}  // namespace

bool HttpServer::IsServerClosed(const Status& status) {
  return !status.ok() && status.error().text == kErrServerClosed;
}

HttpServer::HttpServer(std::string address, Handler handler, Options options)
    : address_(std::move(address)),
      options_(options),
      budget_(options_.max_request_bytes_in_flight == 0
                  ? nullptr
                  : std::make_shared<RequestBudget>(options_.max_request_bytes_in_flight)),
      accept_strand_(net::make_strand(io_)),
      accept_retry_(accept_strand_),
      heartbeat_(accept_strand_),
      handler_(std::make_shared<const Handler>(std::move(handler))) {
  registry_->OnRoom([this] { net::post(accept_strand_, [this] { ResumeAccepting(); }); });
}

HttpServer::~HttpServer() {
  // Connections may outlive the server for a moment; none may reach it from now on.
  registry_->OnRoom(nullptr);
  registry_->BeginShutdown();
  {
    std::lock_guard lock(mu_);
    accepting_ended_ = true;
  }
  accept_ended_.notify_all();
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
  // A connection held back at the cap has a socket on io_, which goes before paused_ would.
  paused_.clear();
  // Blocking work may still post answers: io_ stays alive, stopped, until the handler is gone.
  handler_.reset();
}

Status HttpServer::Listen() {
  std::lock_guard lock(mu_);
  if (registry_->ShuttingDown()) return Error{std::string(kErrServerClosed)};
  if (listening_) return Error{"http: server already listening"};
  Status listened = options_.passed.empty() ? Bind() : Adopt();
  if (listened) {
    listening_ = true;
  } else {
    acceptors_.clear();  // closes what was opened or adopted
  }
  return listened;
}

Status HttpServer::Bind() {
  auto address = ResolveListenAddress(address_);
  if (!address) return address.error();

  tcp::acceptor& acceptor = acceptors_.emplace_back(accept_strand_);
  boost::system::error_code error;
  acceptor.open(address->endpoint.protocol(), error);
  if (error) return Error{ListenError(*address, "socket", error.value())};
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && address->any_host) acceptor.set_option(net::ip::v6_only(false), error);
  if (error) {
    acceptor.close(error);
    return Error{ListenError(*address, "setsockopt", error.value())};
  }
  acceptor.bind(address->endpoint, error);
  if (error) {
    int number = error.value();
    acceptor.close(error);
    return Error{ListenError(*address, "bind", number)};
  }
  acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    int number = error.value();
    acceptor.close(error);
    return Error{ListenError(*address, "listen", number)};
  }
  return {};
}

// The connections take TCP sockets. A UNIX stream socket is accepted through the same acceptor:
// accepting, reading, writing and shutting down are the same calls; only its endpoints (which
// a connection reads for logging, ignoring errors) mean nothing.
Status HttpServer::Adopt() {
  acceptors_.reserve(options_.passed.size());
  for (size_t i = 0; i < options_.passed.size(); ++i) {
    const PassedListener& passed = options_.passed[i];
    boost::system::error_code error;
    tcp::acceptor& acceptor = acceptors_.emplace_back(accept_strand_);
    acceptor.assign(passed.family == AF_INET6 ? tcp::v6() : tcp::v4(), passed.fd, error);
    if (error) {
      for (size_t rest = i; rest < options_.passed.size(); ++rest) {
        ::close(options_.passed[rest].fd);
      }
      return Error{fmt::format("socket activation: {}: {}", passed.address, error.message())};
    }
  }
  return {};
}

unsigned short HttpServer::Port() const {
  if (acceptors_.empty()) return 0;
  boost::system::error_code error;
  auto endpoint = acceptors_.front().local_endpoint(error);
  return error ? 0 : endpoint.port();
}

Status HttpServer::ListenAndServe() {
  if (Status listened = Listen(); !listened) return listened;
  return Serve();
}

Status HttpServer::Serve() {
  std::unique_lock lock(mu_);
  if (registry_->ShuttingDown() || accepting_ended_) return Error{std::string(kErrServerClosed)};
  if (!listening_) return Error{"http: server is not listening"};
  if (serving_) return Error{"http: server already serving"};
  serving_ = true;
  work_.emplace(io_.get_executor());
  for (size_t i = 0; i < std::max<size_t>(options_.io_threads, 1); ++i) {
    threads_.emplace_back([this] { RunIo(); });
  }
  net::post(accept_strand_, [this] {
    for (size_t i = 0; i < acceptors_.size(); ++i) Accept(i);
    if (options_.on_serving) options_.on_serving();
    if (options_.heartbeat.count() > 0 && options_.on_heartbeat) Beat();
  });
  accept_ended_.wait(lock, [&] { return accepting_ended_; });
  return Error{std::string(kErrServerClosed)};
}

void HttpServer::RunIo() {
  // Connections catch their own faults; this is the last line, so that one that slipped through
  // costs its connection (whose handler is gone with the exception) and not the process.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& error) {
      logging::Logf(logging::Level::kError, "http: exception on an I/O thread: {}", error.what());
    } catch (...) {
      logging::Log(logging::Level::kError, "http: exception on an I/O thread");
    }
  }
}

void HttpServer::Accept(size_t index) {
  acceptors_[index].async_accept(
      net::make_strand(io_), [this, index](boost::system::error_code error, tcp::socket socket) {
        OnAccept(index, error, std::move(socket));
      });
}

void HttpServer::OnAccept(size_t index, boost::system::error_code error, tcp::socket socket) {
  if (registry_->ShuttingDown() || !acceptors_[index].is_open()) {
    EndAccepting();
    return;
  }
  if (error) {
    // Running out of descriptors and the like pass; back off instead of spinning.
    accept_backoff_ = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(accept_backoff_ * 2, std::chrono::milliseconds(5)),
        std::chrono::seconds(1));
    accept_retry_.expires_after(accept_backoff_);
    accept_retry_.async_wait([this, index](boost::system::error_code) {
      if (registry_->ShuttingDown()) {
        EndAccepting();
        return;
      }
      Accept(index);
    });
    return;
  }
  accept_backoff_ = std::chrono::milliseconds(0);
  std::unique_ptr<Accepted> accepted;
  try {
    const std::optional<net::ip::address> address = ClientAddress(socket);
    boost::system::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    accepted = std::make_unique<Accepted>(Accepted{
        .connection = std::make_shared<HttpConnection>(
            std::move(socket), handler_, registry_, options_.limits,
            options_.tls ? options_.tls() : nullptr, budget_),
        .address = address,
        .peer = peer,
    });
  } catch (const std::exception& error) {
    // Out of memory for this one connection: it is dropped, accepting goes on.
    logging::Logf(logging::Level::kError, "http: Accept error: {}", error.what());
  }
  Continue(index, std::move(accepted));
}

void HttpServer::Continue(size_t index, std::unique_ptr<Accepted> accepted) {
  const size_t cap = AtLeastOne(options_.max_connections);
  // The registry tells when room comes from the moment RoomOrWait says there is none.
  for (;;) {
    if (accepted && !Admit(*accepted)) {
      if (registry_->RoomOrWait(cap)) continue;
    } else {
      accepted.reset();
      if (registry_->RoomOrWait(cap)) {
        Accept(index);
        return;
      }
    }
    const size_t open = registry_->Count();
    paused_.push_back({index, std::move(accepted)});
    // Clients cause it, as often as they fill the cap: it shares their lines' budget.
    logging::LogfClient(logging::Level::kDebug,
                        "http: {} connections open, the limit: accepting paused until one closes",
                        open);
    return;
  }
}

bool HttpServer::Admit(Accepted& accepted) {
  ConnectionRegistry::Admitted admitted =
      registry_->Admit(accepted.connection, accepted.address, AtLeastOne(options_.max_connections),
                       AtLeastOne(options_.max_connections_per_address));
  switch (admitted.admission) {
    case ConnectionRegistry::Admission::kAdmitted:
      if (admitted.evicted) admitted.evicted->Evict();
      accepted.connection->Start();
      return true;
    case ConnectionRegistry::Admission::kShuttingDown:
      return true;
    case ConnectionRegistry::Admission::kAddressFull:
      logging::LogfClient(logging::Level::kDebug,
                          "http: closed {}:{}: {} connections from its address are open, all busy",
                          accepted.peer.address().to_string(), accepted.peer.port(),
                          AtLeastOne(options_.max_connections_per_address));
      return true;
    case ConnectionRegistry::Admission::kNoRoom:
      return false;
  }
  return true;
}

void HttpServer::ResumeAccepting() {
  while (!paused_.empty() && !registry_->ShuttingDown() &&
         registry_->RoomOrWait(AtLeastOne(options_.max_connections))) {
    const size_t index = paused_.back().index;
    std::unique_ptr<Accepted> accepted = std::move(paused_.back().accepted);
    paused_.pop_back();
    if (acceptors_[index].is_open()) Continue(index, std::move(accepted));
  }
}

void HttpServer::EndAccepting() {
  boost::system::error_code ignored;
  for (tcp::acceptor& acceptor : acceptors_) acceptor.close(ignored);
  accept_retry_.cancel();
  heartbeat_.cancel();
  paused_.clear();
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
    if (serving_) {
      net::post(accept_strand_, [this] { EndAccepting(); });
    } else {
      boost::system::error_code error;
      for (tcp::acceptor& acceptor : acceptors_) {
        if (acceptor.is_open()) acceptor.close(error);
      }
      accepting_ended_ = true;
      if (error) return Error{error.message()};
    }
  }
  for (const auto& connection : open) connection->CloseIfIdle();
  open.clear();
  if (!registry_->WaitEmpty(deadline)) return Error{"context deadline exceeded"};
  return {};
}

}  // namespace unitscope::http

namespace unitscope::http {

// Runs on the accept strand, so it beats only while the I/O threads turn and nothing has ended
// accepting.
void HttpServer::Beat() {
  if (registry_->ShuttingDown()) return;
  {
    std::lock_guard lock(mu_);
    if (accepting_ended_) return;
  }
  for (const tcp::acceptor& acceptor : acceptors_) {
    if (!acceptor.is_open()) return;
  }
  options_.on_heartbeat();
  heartbeat_.expires_after(options_.heartbeat);
  heartbeat_.async_wait([this](boost::system::error_code error) {
    if (!error) Beat();
  });
}

}  // namespace unitscope::http
