#pragma once

#include <functional>

namespace unitscope::server {

// Starts catching SIGINT and SIGTERM, once per process. Until then both keep their default
// action (signals are never blocked), and the first caught one restores it, so a second signal
// ends the process at once.
void SubscribeSignals();

// The signal watcher: subscribes if that has not happened yet, waits for the first SIGINT or
// SIGTERM, logs it and calls stop once.
void HandleSignals(const std::function<void()>& stop);

}  // namespace unitscope::server
