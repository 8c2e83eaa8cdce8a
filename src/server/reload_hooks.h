#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace unitscope::server {

// What SIGHUP re-reads. A part whose settings may change while the process runs (the web
// configuration and its certificates) adds a hook at set-up; everything else is read once.
class ReloadHooks {
 public:
  using Hook = std::function<Status()>;

  void Add(std::string name, Hook hook);
  // Runs every hook in the order added. A failing hook is logged with its name and keeps what
  // it had; the others still run.
  void Run() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Hook>> hooks_;
};

}  // namespace unitscope::server
