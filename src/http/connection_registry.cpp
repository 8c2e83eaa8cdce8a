#include "http/connection_registry.h"

namespace unitscope::http {

bool ConnectionRegistry::Add(const std::shared_ptr<HttpConnection>& connection) {
  std::lock_guard lock(mu_);
  if (ShuttingDown()) return false;
  open_.emplace(connection.get(), connection);
  return true;
}

void ConnectionRegistry::Remove(const HttpConnection* connection) {
  std::lock_guard lock(mu_);
  if (open_.erase(connection) == 0) return;
  if (open_.empty()) empty_.notify_all();
  if (removed_) removed_();
}

size_t ConnectionRegistry::Count() {
  std::lock_guard lock(mu_);
  return open_.size();
}

void ConnectionRegistry::OnRemove(std::function<void()> removed) {
  std::lock_guard lock(mu_);
  removed_ = std::move(removed);
}

std::vector<std::shared_ptr<HttpConnection>> ConnectionRegistry::BeginShutdown() {
  std::lock_guard lock(mu_);
  shutting_down_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<HttpConnection>> open;
  for (const auto& [key, weak] : open_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

bool ConnectionRegistry::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return empty_.wait_until(lock, deadline, [&] { return open_.empty(); });
}

}  // namespace unitscope::http
