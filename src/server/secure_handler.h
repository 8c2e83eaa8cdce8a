#pragma once

#include <memory>

#include "server/response_writer.h"
#include "server/web_config_watcher.h"

namespace unitscope::server {

// Puts the web configuration in front of every route: the configured response headers on every
// answer, and with users, "401 Unauthorized" for a request without a good login. bcrypt runs on
// threads of the handler's own, never on an I/O thread; a login the cache knows goes straight
// through.
Handler SecureHandler(std::shared_ptr<WebConfigWatcher> web, Handler next);

}  // namespace unitscope::server
