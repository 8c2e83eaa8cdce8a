/*
 * Decides for each request whether it may reach the next handler. Without configured users, or
 * with a login the cache knows, the next handler runs directly on the caller's thread. Another
 * login is checked by a job on the worker pool, which then either serves the request or refuses
 * it. All these answers go through one wrapped writer that adds the configured headers.
 */
#include "server/secure_handler.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "server/http_message.h"
#include "server/worker_pool.h"

namespace unitscope::server {
namespace {

ResponseWriter WithHeaders(const ResponseWriter& writer, const Headers& headers) {
  // With nothing to add, the original writer is passed on; otherwise a new writer sets the headers
  // just before delivery, replacing what the handler set under the same name.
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
    // Ignored if the handler had already answered before it threw.
    writer.Send(PlainError(500, "Internal Server Error"));
  }
}

}  // namespace

Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, Handler next) {
  return SecureHandler(std::move(web), std::move(next),
                       std::make_shared<WorkerPool>(kLoginThreads, kMaxWaitingLogins), kLoginWait);
}

Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, Handler next,
                      std::shared_ptr<WorkerPool> logins, std::chrono::milliseconds login_wait) {
  // Shared so that copies of the returned handler and queued jobs hold a pointer instead of
  // copying the next handler.
  auto shared_next = std::make_shared<const Handler>(std::move(next));
  return [web = std::move(web), logins = std::move(logins), login_wait,
          next = std::move(shared_next)](const HttpRequest& request, const ResponseWriter& writer) {
    // One snapshot serves the whole request, so a reload meanwhile cannot pair the headers of one
    // configuration with the users of another.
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
    // The job may run after this call has returned, so it needs a request of its own rather than
    // the caller's reference.
    auto copy = std::make_shared<const HttpRequest>(request);
    // Too many logins waiting, one not started in time, or no bcrypt thread at all: the client
    // may try again, which a 401 would tell it not to.
    Status submitted = logins->Submit(
        [auth = current->auth, login = std::move(*login), copy, answer, next] {
          if (auth->Check(login)) {
            Serve(*next, *copy, answer);
          } else {
            Unauthorized(*copy, answer);
          }
        },
        WorkerPool::Clock::now() + login_wait,
        [answer](WorkerPool::Refusal) { answer.Send(PlainError(503, "Service Unavailable")); });
    // Should the refusal callback have answered too, the second Send does nothing.
    if (!submitted) answer.Send(PlainError(503, "Service Unavailable"));
  };
}

}  // namespace unitscope::server
