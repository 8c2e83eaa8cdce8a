/*
 * Exercises taking over listening sockets from a service manager, from checking the raw
 * descriptors to serving HTTP on them. The helpers create sockets and move them to consecutive
 * descriptor numbers, which is the layout the inspection expects. One test forks, because the
 * environment route uses the fixed descriptors 3 and 4 and a pid that must match. The last test
 * hands the inspected listeners to a real server and follows them through serving, heartbeats
 * during a blocked scrape, and shutdown. Descriptor ownership moves along the way, so the test's
 * own handles must be released once someone else has closed or adopted the numbers.
 */
#include "service/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoints/metrics_handler.h"
#include "http/http_server.h"
#include "http/router.h"
#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/prometheus_registry.h"
#include "metrics/sample.h"
#include "support/child_process.h"
#include "support/server_http_client.h"
#include "support/shipped_limits.h"

namespace unitscope::service {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::TempDir;

// A socket of the given kind; bound to loopback (port 0) or to `path`, listening when asked.
Fd MakeSocket(int family, int type, bool listening, const std::string& path = "") {
  Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  // Stays 0 for a Unix socket without a path, which is then left unbound rather than treated as a
  // failure.
  int bound = 0;
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
  } else if (family == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  } else if (!path.empty()) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The copy adds no terminator; the zeroed struct and the one byte held back from the size
    // guarantee it.
    path.copy(un.sun_path, sizeof un.sun_path - 1);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&un), sizeof un);
  }
  // Every failure comes back as an empty Fd, so callers test get() >= 0. This is also how a host
  // without IPv6 loopback shows up.
  if (bound != 0) return Fd();
  if (listening && ::listen(fd.get(), 16) != 0) return Fd();
  return fd;
}

// Reads back the port the kernel chose for a bind to port 0, converted to host byte order. The
// value means something only for IPv4 and IPv6 sockets.
uint16_t PortOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

// Puts the descriptors at [first, first + n), as the service manager lines them up.
void LineUp(std::vector<Fd>& fds, int first) {
  for (size_t i = 0; i < fds.size(); ++i) {
    int target = first + static_cast<int>(i);
    // dup2 silently closes whatever already sits at the target number, so the range has to be
    // free. A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(::dup2(fds[i].get(), target), target);
    // The handle now tracks the new number, so later checks and cleanup act on the lined-up
    // descriptor.
    fds[i].reset(target);
  }
}

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

// High enough to stay clear of the low numbers the kernel hands out first, since dup2 would
// overwrite anything open there.
constexpr int kFirst = 600;

TEST(PassedListenersTest, AcceptsListeningTcpAndUnixStreamSockets) {
  TempDir scratch;
  const std::string path = scratch.path() + "/unitscope.sock";
  std::vector<Fd> fds;
  fds.push_back(MakeSocket(AF_INET, SOCK_STREAM, true));
  fds.push_back(MakeSocket(AF_UNIX, SOCK_STREAM, true, path));
  Fd v6 = MakeSocket(AF_INET6, SOCK_STREAM, true);
  // IPv6 is optional: without it the test runs with two sockets and leaves out the third
  // expectation.
  const bool have_v6 = v6.get() >= 0;
  if (have_v6) fds.push_back(std::move(v6));
  for (const Fd& fd : fds) ASSERT_GE(fd.get(), 0);
  std::vector<uint16_t> ports;
  // The Unix entry gets a slot too, which keeps indexes aligned with fds: ports[0] is IPv4,
  // ports[2] is IPv6, and ports[1] is not used.
  for (const Fd& fd : fds) ports.push_back(PortOf(fd.get()));
  LineUp(fds, kFirst);

  auto listeners = InspectPassedListeners(kFirst, static_cast<int>(fds.size()));
  ASSERT_TRUE(listeners) << listeners.error().text;
  ASSERT_EQ(listeners->size(), fds.size());
  EXPECT_EQ((*listeners)[0].family, AF_INET);
  EXPECT_EQ((*listeners)[0].address, "127.0.0.1:" + std::to_string(ports[0]));
  EXPECT_EQ((*listeners)[1].family, AF_UNIX);
  EXPECT_EQ((*listeners)[1].address, "unix:" + path);
  // TCP addresses carry the scheme and the Unix one does not; the entries follow descriptor order,
  // joined by a comma and a space.
  std::string expected = "http://127.0.0.1:" + std::to_string(ports[0]) + ", unix:" + path;
  if (have_v6) {
    EXPECT_EQ((*listeners)[2].address, "[::1]:" + std::to_string(ports[2]));
    expected += ", http://[::1]:" + std::to_string(ports[2]);
  }
  EXPECT_EQ(DescribeListeners(*listeners, "http"), expected);
  // A successful inspection leaves the descriptors open, in contrast to a refusal, which closes
  // them.
  for (const Fd& fd : fds) EXPECT_TRUE(IsOpen(fd.get()));
}

// Any unusable descriptor refuses the whole hand-over, names itself, and closes every passed one.
TEST(PassedListenersTest, RefusesWhatIsNotAListeningStreamSocket) {
  struct Case {
    const char* name;
    // A factory rather than a ready socket, so each descriptor is created only when its case runs.
    std::function<Fd()> make;
    const char* why;
  };
  const Case cases[] = {
      {"UDP socket", [] { return MakeSocket(AF_INET, SOCK_DGRAM, false); }, "not a stream socket"},
      {"TCP socket that does not listen", [] { return MakeSocket(AF_INET, SOCK_STREAM, false); },
       "not listening"},
      {"connected UNIX pair",
       [] {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Fd();
         ::close(pair[1]);
         // This end is a stream socket, so it passes the type check, but it was never put into
         // listening state.
         return Fd(pair[0]);
       },
       "not listening"},
      {"netlink socket", [] { return Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0)); },
       "not a stream socket"},
      {"regular file", [] { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); },
       "Socket operation on non-socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Fd> fds;
    // A good listener goes first, at 600, so the error has to single out 601 and the closing of
    // 600 shows that the refusal covers usable sockets as well.
    fds.push_back(MakeSocket(AF_INET, SOCK_STREAM, true));
    fds.push_back(c.make());
    ASSERT_GE(fds.back().get(), 0);
    LineUp(fds, kFirst);
    auto listeners = InspectPassedListeners(kFirst, 2);
    ASSERT_FALSE(listeners);
    EXPECT_EQ(listeners.error().text, "socket activation: descriptor " +
                                          std::to_string(kFirst + 1) + " is not usable: " + c.why);
    EXPECT_FALSE(IsOpen(kFirst));
    EXPECT_FALSE(IsOpen(kFirst + 1));
    // The inspection already closed these numbers, so the handles must give them up instead of
    // closing them a second time.
    for (Fd& fd : fds) fd.release();
  }
}

// The environment is read as the service manager sets it, in a forked copy of this process that
// may put sockets at descriptors 3 and 4.
TEST(PassedListenersTest, TakesTheSocketsNamedByTheEnvironment) {
  struct Case {
    const char* name;
    const char* listen_fds;  // nullptr: unset
    // False puts the parent's pid in LISTEN_PID, which makes the sockets look meant for another
    // process.
    bool own_pid;
    std::string expected;
  };
  const Case cases[] = {
      {"no LISTEN_FDS", nullptr, true, "none"},
      {"another process's sockets", "2", false, "none"},
      {"two sockets", "2", true, "2 sockets, 127.0.0.1 twice, environment cleared"},
      {"zero sockets", "0", true, "socket activation: LISTEN_FDS and LISTEN_PID: Invalid argument"},
      {"not a number", "two", true,
       "socket activation: LISTEN_FDS and LISTEN_PID: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child cannot report through gtest assertions of the parent, so it writes its result as
    // text to the pipe and returns a status: 2 for failed setup, 0 otherwise. Descriptors 3 and 4
    // are overwritten only in the child.
    test::ForkedRun run = test::RunForked([&](int report) {
      // The report pipe may sit where the sockets go.
      report = ::fcntl(report, F_DUPFD_CLOEXEC, 100);
      auto say = [report](const std::string& text) {
        [[maybe_unused]] ssize_t n = ::write(report, text.data(), text.size());
      };
      std::vector<Fd> fds;
      fds.push_back(MakeSocket(AF_INET, SOCK_STREAM, true));
      fds.push_back(MakeSocket(AF_INET, SOCK_STREAM, true));
      if (report < 0) return 2;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (::dup2(fds[i].get(), 3 + static_cast<int>(i)) < 0) return 2;
      }
      ::unsetenv("LISTEN_FDS");
      if (c.listen_fds) ::setenv("LISTEN_FDS", c.listen_fds, 1);
      ::setenv("LISTEN_PID", std::to_string(c.own_pid ? ::getpid() : ::getppid()).c_str(), 1);
      // Three outcomes are told apart: an error for malformed variables, an empty optional when
      // nothing was passed to this process, and a list of listeners.
      auto taken = TakePassedListeners();
      if (!taken) {
        say(taken.error().text);
      } else if (!*taken) {
        say("none");
      } else {
        int loopback = 0;
        for (const http::PassedListener& l : **taken)
          loopback += l.address.rfind("127.0.0.1:", 0) == 0;
        // A successful take must also remove both variables, so that processes started later do
        // not inherit them; either one remaining changes the reported text.
        say(std::to_string((*taken)->size()) + " sockets, 127.0.0.1 " +
            (loopback == 2 ? "twice" : "not twice") +
            (std::getenv("LISTEN_FDS") || std::getenv("LISTEN_PID") ? ", environment kept"
                                                                    : ", environment cleared"));
      }
      return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report, c.expected);
  }
}

// A collector that holds every scrape until released, as a gather on a hung manager does until
// its deadline.
class StuckCollector : public metrics::Collector {
 public:
  void Describe(metrics::DescSink&) override {}
  void Collect(metrics::SampleSink&) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Must come before the wait below, or AwaitWaiting could sleep on while the scrape is already
    // held.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void AwaitWaiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Never reset, so scrapes after the release pass straight through.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

// Sends one request over a Unix socket and returns the whole answer. It reads until the peer
// closes, so the request should ask for "Connection: close". Failures return short texts that
// cannot match an HTTP status line.
std::string UnixRoundTrip(const std::string& path, const std::string& request) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  path.copy(un.sun_path, sizeof un.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return "no connect";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "short write";
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  return answer;
}

// The HTTP server serves every passed socket together, says when they all accept, and beats
// while it accepts, also while a scrape is stuck; the beat ends with the shutdown.
TEST(PassedListenersServingTest, ServesEverySocketAndBeatsWhileAccepting) {
  TempDir scratch;
  const std::string path = scratch.path() + "/unitscope.sock";
  std::vector<Fd> fds;
  fds.push_back(MakeSocket(AF_INET, SOCK_STREAM, true));
  fds.push_back(MakeSocket(AF_INET, SOCK_STREAM, true));
  fds.push_back(MakeSocket(AF_UNIX, SOCK_STREAM, true, path));
  for (const Fd& fd : fds) ASSERT_GE(fd.get(), 0);
  const uint16_t first_port = PortOf(fds[0].get());
  const uint16_t second_port = PortOf(fds[1].get());
  LineUp(fds, kFirst);
  auto listeners = InspectPassedListeners(kFirst, 3);
  ASSERT_TRUE(listeners) << listeners.error().text;
  for (Fd& fd : fds) fd.release();  // the server owns them now

  auto stuck = std::make_shared<StuckCollector>();
  auto registry = std::make_shared<metrics::PrometheusRegistry>();
  ASSERT_TRUE(registry->Register(stuck).ok());
  auto metrics = std::make_shared<endpoints::MetricsHandler>(registry, test::ShippedLimits());
  auto router = std::make_shared<http::Router>();
  ASSERT_TRUE(router
                  ->Handle("/metrics",
                           [metrics](const http::HttpRequest& r, const http::ResponseWriter& w) {
                             metrics->ServeHTTP(r, w);
                           })
                  .ok());

  // The promise and the counter are declared before the server because its callbacks hold
  // references to them. set_value throws on a second call, so on_serving may fire only once.
  std::promise<void> serving;
  std::atomic<int> beats{0};
  http::HttpServer::Options options = test::ShippedHttpOptions();
  options.passed = std::move(*listeners);
  options.on_serving = [&serving] { serving.set_value(); };
  options.heartbeat = 10ms;
  options.on_heartbeat = [&beats] { ++beats; };
  http::HttpServer server(
      "127.0.0.1:1",
      [router](const http::HttpRequest& r, const http::ResponseWriter& w) {
        router->ServeHTTP(r, w);
      },
      std::move(options));
  ASSERT_TRUE(server.Listen().ok());
  // The port is that of the first passed socket, not the 1 in the address above, so passed
  // listeners take precedence over the configured address.
  EXPECT_EQ(server.Port(), first_port);
  // Serve blocks until shutdown, so it runs on its own thread and its result is collected through
  // the future at the end.
  auto served = std::async(std::launch::async, [&server] { return server.Serve(); });
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);

  for (uint16_t port : {first_port, second_port}) {
    auto reply = test::Fetch(port, "GET", "/nowhere");
    ASSERT_TRUE(reply) << port;
    EXPECT_EQ(reply->status, 404);
  }
  EXPECT_EQ(UnixRoundTrip(path, test::RequestText("GET", "/nowhere", {"Connection: close"}))
                .substr(0, 22),
            "HTTP/1.1 404 Not Found");

  test::HttpClient scrape(first_port);
  ASSERT_TRUE(scrape.Send(test::RequestText("GET", "/metrics")));
  // Counting beats starts only once the scrape is truly held in Collect; otherwise they might stem
  // from the time before it got stuck.
  stuck->AwaitWaiting();
  int before = beats.load();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Three further beats take about 30 ms at the 10 ms interval; the 10 s deadline only keeps a
  // slow machine from failing and a broken heartbeat from hanging the test.
  while (beats.load() < before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(beats.load(), before + 3) << "no beat while a scrape is stuck";
  stuck->Release();
  auto reply = scrape.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  ASSERT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_TRUE(http::HttpServer::IsServerClosed(served.get()));
  // Gives a beat already under way time to land before the count is taken. The 100 ms that follow
  // would hold about ten beats if the timer were still running.
  std::this_thread::sleep_for(30ms);
  int after = beats.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(beats.load(), after) << "beats after the shutdown";
  // A refused connection shows that the shutdown closed the passed listener as well.
  EXPECT_FALSE(test::HttpClient(first_port).ok());
}

}  // namespace
}  // namespace unitscope::service
