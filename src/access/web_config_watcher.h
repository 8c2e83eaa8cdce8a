#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// The files are looked at by a thread of the watcher's own, so that no request and no TLS
// handshake ever waits on a disk or on building a TLS context.
class WebConfigWatcher {
 public:
  struct Snapshot {
    config::WebConfig config;
    std::shared_ptr<boost::asio::ssl::context> tls;  // when config.tls
    std::shared_ptr<BasicAuth> auth;                 // when there are users
    // When the server certificate stops being valid (seconds since the epoch), when config.tls.
    std::optional<std::time_t> certificate_not_after;
  };

  // A certificate this close to its end is reported at start.
  static constexpr std::chrono::hours kExpiryWarning{14 * 24};

  // What an operator should know of a configuration that loaded: it protects nothing, sends
  // passwords in the clear, names TLS 1.3 suites that are ignored, or its certificate has ended
  // or is about to at `now`. One line each, logged at warning level when the watcher opens.
  static std::vector<std::string> Warnings(const std::string& path, const Snapshot& snapshot,
                                           std::time_t now);

  static constexpr std::chrono::seconds kCheckInterval{1};

  // Loads the file, then looks for changes every kCheckInterval until stopped; the error names
  // the file and the field at fault.
  static Result<std::shared_ptr<WebConfigWatcher>> Open(std::string path);

  WebConfigWatcher(const WebConfigWatcher&) = delete;
  WebConfigWatcher& operator=(const WebConfigWatcher&) = delete;
  ~WebConfigWatcher();

  // The configuration in force. Reads no file and never waits on a re-read.
  std::shared_ptr<const Snapshot> Current() const;
  // Re-reads the files now, changed or not (for a reload signal); failures are logged and
  // returned, and the configuration in force stays.
  Status Reload();
  // Ends the checks and waits for one under way; the configuration in force stays, and Reload
  // still works. The first call waits, later ones return at once.
  void Stop();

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
  // Logins verified under `previous` stay known for the users whose hash did not change.
  static Result<std::shared_ptr<const Snapshot>> Build(const std::string& path,
                                                       const Snapshot* previous);
  static std::vector<Stamp> StampsOf(const std::string& path,
                                     const std::vector<std::string>& files);
  // With reload_mu_ held.
  Status Refresh(bool force);
  // The checking thread's loop, until Stop.
  void Watch();

  const std::string path_;
  const bool tls_;

  std::mutex reload_mu_;
  std::vector<Stamp> stamps_;  // of the files the last attempt read (reload_mu_)

  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;

  std::mutex watch_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // (watch_mu_)
  std::thread thread_;     // (watch_mu_); holds no reference, so the last owner is never it
};

}  // namespace unitscope::access
