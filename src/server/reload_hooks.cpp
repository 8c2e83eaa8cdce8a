/*
 * Keeps named reload callbacks and runs them one after another, turning a thrown exception into
 * the same logged failure as a returned error.
 */
#include "server/reload_hooks.h"

#include <exception>

#include "logging/logger.h"

namespace unitscope::server {

void ReloadHooks::Add(std::string name, Hook hook) {
  std::lock_guard lock(mu_);
  hooks_.emplace_back(std::move(name), std::move(hook));
}

void ReloadHooks::Run() const {
  // Held while the hooks run, so a hook must not call Add or Run on this object.
  std::lock_guard lock(mu_);
  for (const auto& [name, hook] : hooks_) {
    Status reloaded;
    try {
      reloaded = hook();
    } catch (const std::exception& error) {
      reloaded = Error{error.what()};
    }
    if (!reloaded) {
      logging::Logf(logging::Level::kError, "Reloading {} failed, keeping the old one: {}", name,
                    reloaded.error().text);
    }
  }
}

}  // namespace unitscope::server
