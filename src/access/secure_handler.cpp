/*
 * Wraps a handler so that requests pass the Basic login of the current web configuration and
 * responses carry its headers. Each request works on one snapshot: if that has no auth, or its
 * cache knows the login, next runs at once on the calling thread, and a missing or malformed login
 * gets a 401. Any other login goes to the gate, whose callback runs next or sends a 401 or 503.
 * The gate and the pool belong to the returned handler, while snapshots come and go with reloads.
 */
#include "access/secure_handler.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "http/http_message.h"
#include "http/worker_pool.h"
#include "logging/client_text.h"
#include "logging/line_budget.h"
#include "logging/logger.h"

namespace unitscope::access {
namespace {

http::ResponseWriter WithHeaders(const http::ResponseWriter& writer, const http::Headers& headers) {
  if (headers.empty()) return writer;
  // Captures copies, because a login may wait in the gate after the request's call and its
  // snapshot are gone. Headers are set just before sending, so they reach the error responses as
  // well.
  return http::ResponseWriter([writer, headers](http::HttpResponse response) {
    for (const auto& [name, value] : headers) response.Set(name, value);
    writer.Send(std::move(response));
  });
}

void Unauthorized(const http::HttpRequest& request, const http::ResponseWriter& writer) {
  // Debug only: a scraper with a stale password would otherwise fill the log.
  logging::LogfClient(logging::Level::kDebug, "http: unauthorized request for {} {}",
                      logging::ClientText(request.method), logging::ClientText(request.path));
  http::HttpResponse response = http::PlainError(401, "Unauthorized");
  // HTTP requires this challenge with a 401; it tells the client which scheme to use.
  response.Set("WWW-Authenticate", "Basic");
  writer.Send(std::move(response));
}

// Used for logins answered through the gate, where next runs inside the done callback: an
// exception would otherwise go up through RunNext into the pool, and the client would not get this
// 500.
void Serve(const http::Handler& next, const http::HttpRequest& request,
           const http::ResponseWriter& writer) {
  try {
    next(request, writer);
  } catch (const std::exception& error) {
    logging::Logf(logging::Level::kError, "http: exception in handler for {} {}: {}",
                  logging::ClientText(request.method), logging::ClientText(request.path),
                  error.what());
    writer.Send(http::PlainError(500, "Internal Server Error"));
  }
}

}  // namespace

http::Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, http::Handler next) {
  return SecureHandler(std::move(web), std::move(next),
                       std::make_shared<http::WorkerPool>(kLoginThreads, kMaxWaitingLogins),
                       kLoginWait);
}

http::Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, http::Handler next,
                            std::shared_ptr<http::WorkerPool> logins,
                            std::chrono::milliseconds login_wait, LoginGate::Limits limits) {
  // Shared because each waiting login holds on to next as well and may still need it after the
  // call that queued it has returned.
  auto shared_next = std::make_shared<const http::Handler>(std::move(next));
  // Across reloads: a client's standing does not depend on the configuration in force. The
  // handler keeps the pool (the gate does not), so that it goes with the handler.
  std::shared_ptr<LoginGate> gate = LoginGate::New(logins, login_wait, limits);
  // The gate has only a weak reference to the pool, so this capture is what keeps logins being
  // accepted: without it Check would answer each one kBusy.
  return [web = std::move(web), logins = std::move(logins), gate = std::move(gate),
          next = std::move(shared_next)](const http::HttpRequest& request,
                                         const http::ResponseWriter& writer) {
    // Holding the snapshot keeps headers and users from one configuration for the whole request,
    // even if a reload happens in between.
    std::shared_ptr<const WebConfigWatcher::Snapshot> current = web->Current();
    http::ResponseWriter answer = WithHeaders(writer, current->config.headers);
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
    // Costs an HMAC and no bcrypt run, so it can be done on the calling thread, and a known login
    // does not queue behind others.
    if (current->auth->Cached(*login)) {
      // Ends the strikes and back-off that other logins from the same address may have gathered.
      gate->Verified(request.remote);
      (*next)(request, answer);
      return;
    }
    // The request is only a reference that need not outlast this call, while the callback may run
    // later on a pool thread.
    auto copy = std::make_shared<const http::HttpRequest>(request);
    // Refused for now, whatever the reason: the client may try again, which a 401 would tell it
    // not to.
    gate->Check(request.remote, current->auth, std::move(*login),
                [copy, answer, next](LoginGate::Outcome outcome) {
                  switch (outcome.verdict) {
                    case LoginGate::Verdict::kGood:
                      Serve(*next, *copy, answer);
                      return;
                    case LoginGate::Verdict::kWrong:
                      Unauthorized(*copy, answer);
                      return;
                    case LoginGate::Verdict::kBusy:
                    case LoginGate::Verdict::kBackOff:
                      break;
                  }
                  http::HttpResponse response = http::PlainError(503, "Service Unavailable");
                  // Only a back-off has a known end: 3400 ms left is rounded up by the gate and
                  // sent as "4". A busy answer goes out without the header, as its retry_after is
                  // zero.
                  if (outcome.verdict == LoginGate::Verdict::kBackOff) {
                    response.Set("Retry-After", std::to_string(outcome.retry_after.count()));
                  }
                  answer.Send(std::move(response));
                });
  };
}

}  // namespace unitscope::access
