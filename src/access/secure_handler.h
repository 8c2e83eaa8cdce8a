#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "access/login_gate.h"
#include "access/web_config_watcher.h"
#include "http/response_writer.h"
#include "http/worker_pool.h"

namespace unitscope::access {

// Logins that need bcrypt run this many at a time; at most kMaxWaitingLogins more wait, each at
// most kLoginWait, so that a flood of wrong passwords costs bounded CPU and memory (a waiting
// login keeps its request) and cannot hold scrapes forever. Beyond that the answer is 503. Which
// waiting login runs next, and which clients are refused at once, is the LoginGate's business:
// per client address, so that one client's flood does not hold another's first login.
inline constexpr size_t kLoginThreads = 2;
inline constexpr size_t kMaxWaitingLogins = 256;
inline constexpr std::chrono::milliseconds kLoginWait = std::chrono::seconds(10);

// Puts the web configuration in front of every route: the configured response headers on every
// answer, and with users, "401 Unauthorized" for a request without a good login. bcrypt runs on
// threads of the handler's own, never on an I/O thread; a login the cache knows goes straight
// through. A client refused for now (too many logins at once, backing off after failures, no
// bcrypt thread in time) gets "503 Service Unavailable", with Retry-After when backing off.
http::Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, http::Handler next);
// The same with bcrypt on `logins`, where a login waits at most `login_wait` for a thread, and
// the gate's limits as given.
http::Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, http::Handler next,
                            std::shared_ptr<http::WorkerPool> logins,
                            std::chrono::milliseconds login_wait, LoginGate::Limits limits = {});

}  // namespace unitscope::access
