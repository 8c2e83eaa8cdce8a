#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "access/basic_auth.h"
#include "common/result.h"
#include "config/web_config.h"

namespace unitscope::access {

// The web configuration file in force, re-read when it or a file it names changes, so that a
// renewed certificate or a changed password takes effect without a restart. A file that turns
// invalid keeps the last good configuration and is reported once, until it changes again.
// Whether TLS is on is decided at start: a change that would turn it on or off is refused.
class WebConfigWatcher {
 public:
  struct Snapshot {
    config::WebConfig config;
    std::shared_ptr<boost::asio::ssl::context> tls;  // when config.tls
    std::shared_ptr<BasicAuth> auth;                 // when there are users
  };

  static constexpr std::chrono::seconds kCheckInterval{1};

  // Loads the file; the error names the file and the field at fault.
  static Result<std::shared_ptr<WebConfigWatcher>> Open(std::string path);

  // The configuration in force; looks for changes at most once per kCheckInterval. Never
  // blocks on another thread's re-read: that one's caller is served the configuration as it was.
  std::shared_ptr<const Snapshot> Current();
  // Re-reads the files now, changed or not (for a reload signal); failures are logged and
  // returned, and the configuration in force stays.
  Status Reload();

  bool Tls() const { return tls_; }
  const std::string& path() const { return path_; }

 private:
  // What stat says of a file, enough to see it replaced or rewritten.
  struct Stamp {
    std::string path;
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  WebConfigWatcher(std::string path, bool tls) : path_(std::move(path)), tls_(tls) {}
  static Result<std::shared_ptr<const Snapshot>> Build(const std::string& path);
  static std::vector<Stamp> StampsOf(const std::string& path,
                                     const std::vector<std::string>& files);
  // With reload_mu_ held.
  Status Refresh(bool force);

  const std::string path_;
  const bool tls_;

  std::mutex reload_mu_;
  std::vector<Stamp> stamps_;  // of the files the last attempt read (reload_mu_)
  std::atomic<std::chrono::steady_clock::rep> next_check_{0};

  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace unitscope::access
