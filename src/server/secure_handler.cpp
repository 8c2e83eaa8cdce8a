#include "server/secure_handler.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "server/http_message.h"
#include "server/worker_pool.h"

namespace unitscope::server {
namespace {

// Logins that need bcrypt run this many at a time; at most kMaxWaitingLogins more wait, each at
// most kLoginWait, so that a flood of wrong passwords costs bounded CPU and memory (a waiting
// login keeps its request) and cannot hold scrapes forever. Beyond that the answer is 503.
constexpr size_t kLoginThreads = 2;
constexpr int kMaxWaitingLogins = 256;
constexpr auto kLoginWait = std::chrono::seconds(10);

ResponseWriter WithHeaders(const ResponseWriter& writer, const Headers& headers) {
  if (headers.empty()) return writer;
  return ResponseWriter([writer, headers](HttpResponse response) {
    for (const auto& [name, value] : headers) response.Set(name, value);
    writer.Send(std::move(response));
  });
}

void Unauthorized(const HttpRequest& request, const ResponseWriter& writer) {
  // Debug only: a scraper with a stale password would otherwise fill the log.
  logging::Logf(logging::Level::kDebug, "http: unauthorized request for {} {}", request.method,
                request.path);
  HttpResponse response = PlainError(401, "Unauthorized");
  response.Set("WWW-Authenticate", "Basic");
  writer.Send(std::move(response));
}

void Serve(const Handler& next, const HttpRequest& request, const ResponseWriter& writer) {
  try {
    next(request, writer);
  } catch (const std::exception& error) {
    logging::Logf(logging::Level::kError, "http: exception in handler for {} {}: {}",
                  request.method, request.path, error.what());
    writer.Send(PlainError(500, "Internal Server Error"));
  }
}

}  // namespace

Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, Handler next) {
  auto logins = std::make_shared<WorkerPool>(kLoginThreads);
  auto waiting = std::make_shared<std::atomic<int>>(0);
  auto shared_next = std::make_shared<const Handler>(std::move(next));
  return [web = std::move(web), logins, waiting, next = std::move(shared_next)](
             const HttpRequest& request, const ResponseWriter& writer) {
    std::shared_ptr<const WebConfigWatcher::Snapshot> current = web->Current();
    ResponseWriter answer = WithHeaders(writer, current->config.headers);
    if (!current->auth) {
      (*next)(request, answer);
      return;
    }
    std::optional<BasicCredentials> login;
    if (auto value = request.Header("Authorization")) login = ParseBasicAuthorization(*value);
    if (!login) {
      Unauthorized(request, answer);
      return;
    }
    if (current->auth->Cached(*login)) {
      (*next)(request, answer);
      return;
    }
    if (waiting->fetch_add(1) >= kMaxWaitingLogins) {
      waiting->fetch_sub(1);
      answer.Send(PlainError(503, "Service Unavailable"));
      return;
    }
    auto copy = std::make_shared<const HttpRequest>(request);
    Status submitted = logins->Submit(
        [auth = current->auth, login = std::move(*login), copy, answer, next, waiting] {
          waiting->fetch_sub(1);
          if (auth->Check(login)) {
            Serve(*next, *copy, answer);
          } else {
            Unauthorized(*copy, answer);
          }
        },
        WorkerPool::Clock::now() + kLoginWait,
        [answer, waiting] {
          waiting->fetch_sub(1);
          answer.Send(PlainError(503, "Service Unavailable"));
        });
    if (!submitted) {
      waiting->fetch_sub(1);
      answer.Send(PlainError(503, "Service Unavailable"));
    }
  };
}

}  // namespace unitscope::server
