// The handler in front of every route: the configured headers on every answer, the login checked
// before the route is reached, bcrypt on threads of its own.
#include "access/secure_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/http_message.h"
#include "http/worker_pool.h"
#include "logging/logger.h"
#include "support/child_process.h"
#include "support/http_exchange.h"
#include "support/log_capture.h"

namespace unitscope::access {
namespace {

using namespace std::chrono_literals;

// bcrypt of "secret" at the lowest cost, so that tests stay fast.
constexpr char kHash[] = "$2b$04$3qVIfsFI6GvsxVtPCo2hQOmb9fDLW5ijn9kx9AfXV6w/yAZQJ8BDi";
constexpr char kHeaders[] = "http_server_config:\n  headers:\n    X-Frame-Options: deny\n";

constexpr char kNoLogin[] = "";
constexpr char kGoodLogin[] = "Basic YWxpY2U6c2VjcmV0";   // alice:secret
constexpr char kWrongLogin[] = "Basic YWxpY2U6d3Jvbmc=";  // alice:wrong
constexpr char kOtherLogin[] = "Basic YWxpY2U6Z3Vlc3M=";  // alice:guess

http::HttpRequest Get(std::string path, const std::string& authorization, std::string remote = "") {
  http::HttpRequest request;
  request.remote = std::move(remote);
  request.method = "GET";
  request.target = path;
  request.path = std::move(path);
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  return request;
}

using test::Answer;
using test::Send;

// The route behind the login: answers 200 and counts how often it was reached.
struct Route {
  std::shared_ptr<int> reached = std::make_shared<int>(0);
  http::Handler Get() const {
    return [reached = reached](const http::HttpRequest&, const http::ResponseWriter& writer) {
      ++*reached;
      http::HttpResponse response;
      response.body = "served\n";
      writer.Send(std::move(response));
    };
  }
};

// Holds the pool's only thread until released.
class Blocker {
 public:
  explicit Blocker(http::WorkerPool& pool) {
    auto started = std::make_shared<std::promise<void>>();
    EXPECT_TRUE(pool.Submit([started, release = release_] {
                      started->set_value();
                      release.wait();
                    })
                    .ok());
    EXPECT_EQ(started->get_future().wait_for(10s), std::future_status::ready);
  }
  ~Blocker() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> release_ = promise_.get_future().share();
};

class SecureHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = Open(std::string(kHeaders) + "basic_auth_users:\n  alice: " + kHash + "\n");
    ASSERT_TRUE(web_);
  }

  std::shared_ptr<WebConfigWatcher> Open(const std::string& text) {
    const std::string path = dir_.path() + "/web-" + std::to_string(++files_) + ".yml";
    std::ofstream(path) << text;
    auto opened = WebConfigWatcher::Open(path);
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? *opened : nullptr;
  }

  test::TempDir dir_;
  int files_ = 0;
  std::shared_ptr<WebConfigWatcher> web_;  // headers and the user alice
};

TEST_F(SecureHandlerTest, OnlyARightLoginReachesTheRouteAndEveryAnswerHasTheHeaders) {
  std::shared_ptr<WebConfigWatcher> open = Open(kHeaders);
  ASSERT_TRUE(open);
  auto logins = std::make_shared<http::WorkerPool>(kLoginThreads, kMaxWaitingLogins);
  Route route;
  http::Handler with_users = SecureHandler(web_, route.Get(), logins, kLoginWait);
  http::Handler without_users = SecureHandler(open, route.Get(), logins, kLoginWait);
  struct Case {
    const char* what;
    bool users;
    const char* authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"no users, no login", false, kNoLogin, 200},
      {"no users, any login", false, kWrongLogin, 200},
      {"no Authorization", true, kNoLogin, 401},
      {"not Basic", true, "Bearer secret", 401},
      {"garbled base64", true, "Basic YWxp*2U6c2VjcmV0", 401},
      {"no colon", true, "Basic YWxpY2U=", 401},
      {"wrong user", true, "Basic bWFsbG9yeTpzZWNyZXQ=", 401},  // mallory:secret
      {"wrong password", true, kWrongLogin, 401},
      {"right login", true, kGoodLogin, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int reached = *route.reached;
    auto sent = Send(c.users ? with_users : without_users, Get("/metrics", c.authorization));
    const http::HttpResponse response = Answer(sent);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Get("X-Frame-Options"), "deny");
    EXPECT_EQ(*route.reached - reached, c.status == 200 ? 1 : 0);
    if (c.status == 401) {
      EXPECT_EQ(response.body, "Unauthorized\n");
      EXPECT_EQ(response.Get("WWW-Authenticate"), "Basic");
    } else {
      EXPECT_EQ(response.body, "served\n");
      EXPECT_EQ(response.Get("WWW-Authenticate"), std::nullopt);
    }
  }

  // The login that verified is known from now on: no bcrypt thread is needed for it, and it is
  // answered on the caller's thread.
  logins->Stop();
  auto known = Send(with_users, Get("/metrics", kGoodLogin));
  ASSERT_EQ(known.wait_for(0s), std::future_status::ready);
  const http::HttpResponse response = known.get();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.Get("X-Frame-Options"), "deny");
}

TEST_F(SecureHandlerTest, ARouteThatThrowsIsAnswered500) {
  test::LogCapture log;
  http::Handler handler =
      SecureHandler(web_, [](const http::HttpRequest&, const http::ResponseWriter&) {
        throw std::runtime_error("no figures");
      });
  auto sent = Send(handler, Get("/metrics", kGoodLogin));
  const http::HttpResponse response = Answer(sent);
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Internal Server Error\n");
  EXPECT_EQ(response.Get("X-Frame-Options"), "deny");
  // Logged before the answer was sent.
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                      "http: exception in handler for \"GET\" \"/metrics\": no figures"),
            log.lines().end());
}

// What a client sends reaches the log quoted and cut: no forged line, no terminal escape, no
// megabyte of path.
TEST_F(SecureHandlerTest, RefusedLoginsAreLoggedQuotedAndCut) {
  test::LogCapture log;
  logging::Logger::Instance().SetLevel(logging::Level::kDebug);
  Route route;
  http::Handler handler = SecureHandler(web_, route.Get());
  const std::string long_path = "/" + std::string(300, 'a');
  for (const std::string& path : {std::string("/metrics\n[ERROR] forged\x1b[2J"), long_path}) {
    auto refused = Send(handler, Get(path, kWrongLogin));
    EXPECT_EQ(Answer(refused).status, 401u);
  }
  const std::string cut = "\"/" + std::string(127, 'a') + "\"... (301 bytes)";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "http: unauthorized request for \"GET\" "
                             "\"/metrics\\n[ERROR] forged\\x1b[2J\"",
                             "http: unauthorized request for \"GET\" " + cut,
                         }));
}

TEST_F(SecureHandlerTest, LoginsThatBcryptCannotTakeInTimeAre503) {
  auto logins = std::make_shared<http::WorkerPool>(1, 1);
  Route route;
  http::Handler handler = SecureHandler(web_, route.Get(), logins, 300ms);
  auto expect_unavailable = [](http::HttpResponse response) {
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(response.body, "Service Unavailable\n");
    EXPECT_EQ(response.Get("X-Frame-Options"), "deny");
  };
  {
    Blocker busy(*logins);
    // The one waiting place.
    const auto sent = std::chrono::steady_clock::now();
    auto waiting = Send(handler, Get("/metrics", kWrongLogin));
    // The queue is full: refused before the handler returns.
    auto full = Send(handler, Get("/metrics", kOtherLogin));
    ASSERT_EQ(full.wait_for(0s), std::future_status::ready);
    expect_unavailable(full.get());
    // Not started within the login wait, while the thread is still held.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    expect_unavailable(waiting.get());
  }
  // With the thread free again the same logins are checked: the pool is not worn by refusals.
  auto good = Send(handler, Get("/metrics", kGoodLogin));
  EXPECT_EQ(Answer(good).status, 200u);
  auto wrong = Send(handler, Get("/metrics", kWrongLogin));
  EXPECT_EQ(Answer(wrong).status, 401u);
  EXPECT_EQ(*route.reached, 1);

  // No bcrypt thread at all.
  logins->Stop();
  auto stopped = Send(handler, Get("/metrics", kOtherLogin));
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  expect_unavailable(stopped.get());
  // A login the cache knows needs no thread.
  auto known = Send(handler, Get("/metrics", kGoodLogin));
  EXPECT_EQ(Answer(known).status, 200u);
  EXPECT_EQ(*route.reached, 2);
}

// A client that keeps failing is refused for a while with a hint when to come back, by its
// address: others log in meanwhile, and a login already verified goes through from anywhere and
// counts as a good one.
TEST_F(SecureHandlerTest, AClientThatKeepsFailingBacksOff) {
  auto logins = std::make_shared<http::WorkerPool>(kLoginThreads, kMaxWaitingLogins);
  LoginGate::Limits limits;
  limits.back_off_after = 2;
  limits.first_back_off = 1h;
  limits.max_back_off = 1h;
  Route route;
  http::Handler handler = SecureHandler(web_, route.Get(), logins, kLoginWait, limits);
  struct Case {
    const char* remote;
    const char* authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"127.0.0.2", kWrongLogin, 401},
      {"127.0.0.2", kOtherLogin, 401},
      {"127.0.0.2", kWrongLogin, 503},
      {"127.0.0.2", kGoodLogin, 503},  // not yet verified: it would take bcrypt
      {"127.0.0.3", kGoodLogin, 200},
      {"127.0.0.2", kGoodLogin, 200},  // now known: a good login, which ends the back-off
      {"127.0.0.2", kWrongLogin, 401},
      {"127.0.0.2", kOtherLogin, 401},
      {"127.0.0.2", kWrongLogin, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.remote << " " << c.authorization);
    auto sent = Send(handler, Get("/metrics", c.authorization, c.remote));
    const http::HttpResponse response = Answer(sent);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Get("X-Frame-Options"), "deny");
    if (c.status == 503) {
      EXPECT_EQ(response.body, "Service Unavailable\n");
      EXPECT_EQ(response.Get("Retry-After"), "3600");
    } else {
      EXPECT_EQ(response.Get("Retry-After"), std::nullopt);
    }
  }
  EXPECT_EQ(*route.reached, 2);
}

}  // namespace
}  // namespace unitscope::access
