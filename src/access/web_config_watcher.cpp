/*
 * Holds the web configuration as a shared snapshot that is replaced whole, not edited. Open loads
 * the first one and starts a thread; Watch wakes at each interval and calls Refresh, which
 * compares fresh file stamps with the remembered ones and, on a difference or when Reload forces
 * it, builds a snapshot and swaps it in. reload_mu_ lets one refresh run at a time and guards the
 * stamps, mu_ is held just to copy or swap the pointer, and watch_mu_ covers the stop flag and the
 * thread. A failed build leaves the old snapshot in place.
 */
#include "access/web_config_watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "access/tls_context.h"
#include "logging/logger.h"

namespace unitscope::access {
namespace {

// Whether some request is refused for want of credentials: users, or a verified certificate.
bool Authenticates(const config::WebConfig& config) {
  // Just this client_auth mode both demands a certificate and verifies it; the others let in a
  // client with none, or with one that was not checked, so they do not count as a login.
  return !config.basic_auth.empty() ||
         (config.tls &&
          config.tls_server_config.client_auth == config::ClientAuth::kRequireAndVerifyClientCert);
}

}  // namespace

std::vector<std::string> WebConfigWatcher::Warnings(const std::string& path,
                                                    const Snapshot& snapshot, std::time_t now) {
  std::vector<std::string> lines;
  const config::WebConfig& config = snapshot.config;
  if (!config.tls && config.basic_auth.empty()) {
    lines.push_back(fmt::format(
        "Web config file {} sets neither TLS nor users: it protects nothing, every request is "
        "served in the clear to anyone",
        path));
  } else if (!config.tls) {
    lines.push_back(fmt::format(
        "Web config file {} sets users without TLS: their passwords cross the network in the "
        "clear",
        path));
  }
  const auto& ignored = config.tls_server_config.tls13_cipher_suites;
  if (config.tls && !ignored.empty()) {
    lines.push_back(fmt::format(
        "Web config file {}: tls_server_config.cipher_suites names TLS 1.3 suites, which are "
        "not configurable; ignored for TLS 1.3: {}",
        path, fmt::join(ignored, ", ")));
  }
  if (snapshot.certificate_not_after) {
    const std::time_t end = *snapshot.certificate_not_after;
    const std::string when = fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(end));
    const auto left = std::chrono::seconds(end - now);
    if (left <= std::chrono::seconds::zero()) {
      lines.push_back(fmt::format(
          "The server certificate expired on {}: clients that check it refuse to connect", when));
    } else if (left <= kExpiryWarning) {
      // Rounded up: 36 hours left read as 2 days, and the last hour as 1. It cannot print 0,
      // because an ended certificate took the branch above.
      lines.push_back(fmt::format("The server certificate expires on {}, in {} days: renew it",
                                  when, std::chrono::ceil<std::chrono::days>(left).count()));
    }
  }
  return lines;
}

Result<std::shared_ptr<const WebConfigWatcher::Snapshot>> WebConfigWatcher::Build(
    const std::string& path, const Snapshot* previous) {
  auto config = config::LoadWebConfig(path);
  if (!config) return config.error();
  auto snapshot = std::make_shared<Snapshot>();
  // The certificate and key files are read here, so a bad one fails the whole build and no partly
  // filled snapshot gets out.
  if (config->tls) {
    auto tls = NewTlsContext(config->tls_server_config);
    if (!tls) return Error{fmt::format("{}: {}", path, tls.error().text)};
    snapshot->tls = std::move(*tls);
    snapshot->certificate_not_after = CertificateNotAfter(*snapshot->tls);
  }
  if (!config->basic_auth.empty()) {
    snapshot->auth = previous && previous->auth
                         ? std::make_shared<BasicAuth>(config->basic_auth, *previous->auth)
                         : std::make_shared<BasicAuth>(config->basic_auth);
  }
  // Moved last, because the steps above still read `config`.
  snapshot->config = std::move(*config);
  return std::shared_ptr<const Snapshot>(std::move(snapshot));
}

// The configuration file comes first and `files` follow in their order. Callers rely on index 0,
// and stamps are compared position by position.
std::vector<WebConfigWatcher::Stamp> WebConfigWatcher::StampsOf(
    const std::string& path, const std::vector<std::string>& files) {
  std::vector<Stamp> stamps;
  auto add = [&](const std::string& file) {
    Stamp stamp{.path = file};
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
      // A file that cannot be looked at gets a stamp too, so its disappearing and its coming back
      // both count as changes.
      stamp.error = errno;
    } else {
      stamp.device = info.st_dev;
      stamp.inode = info.st_ino;
      stamp.size = info.st_size;
      // In nanoseconds: 2 s and 5 ns become 2000000005. The change time is kept as well, since a
      // rewrite that puts the old modification time back still moves it.
      stamp.modified_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
      stamp.changed_ns = info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec;
    }
    stamps.push_back(std::move(stamp));
  };
  add(path);
  for (const std::string& file : files) add(file);
  return stamps;
}

Result<std::shared_ptr<WebConfigWatcher>> WebConfigWatcher::Open(std::string path) {
  // Stamped before reading: a change during the read is seen at the next check.
  std::vector<Stamp> stamps = StampsOf(path, {});
  auto built = Build(path, nullptr);
  if (!built) return built.error();
  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<WebConfigWatcher> watcher(
      new WebConfigWatcher(std::move(path), (*built)->config.tls));
  watcher->stamps_ = StampsOf(watcher->path_, (*built)->config.Files());
  // The names of the other files are known only after parsing. Skipping the first element drops
  // the late stamp of the configuration file in favour of the one taken before reading.
  stamps.insert(stamps.end(), watcher->stamps_.begin() + 1, watcher->stamps_.end());
  watcher->stamps_ = std::move(stamps);
  watcher->snapshot_ = std::move(*built);
  for (const std::string& line :
       Warnings(watcher->path_, *watcher->snapshot_, std::time(nullptr))) {
    logging::Log(logging::Level::kWarning, line);
  }
  {
    // The thread starts last, when stamps_ and snapshot_ are set, since it uses both. Its raw
    // pointer stays valid because the destructor joins it before the members go.
    std::lock_guard lock(watcher->watch_mu_);
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->Watch(); });
  }
  return watcher;
}

WebConfigWatcher::~WebConfigWatcher() {
  Stop();
}

void WebConfigWatcher::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(watch_mu_);
    // Set under the mutex that Watch waits with, so the notification cannot fall between its look
    // at the flag and its sleep.
    stopping_ = true;
    // Moving the thread out gives it to the first caller alone. The join happens outside the lock
    // because Watch takes watch_mu_ again after a check and could not finish otherwise.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void WebConfigWatcher::Watch() {
  // What the last check threw: reported once, like a failed attempt, not at every check.
  std::string thrown;
  std::unique_lock lock(watch_mu_);
  // wait_for returns the flag: false after a full interval means check now, true means stop. The
  // flag is looked at before sleeping, so a Stop during a check ends the loop right after it.
  while (!wake_.wait_for(lock, kCheckInterval, [this] { return stopping_; })) {
    // Released for the check so that Stop can set its flag meanwhile.
    lock.unlock();
    // An exception leaving the thread's function would end the process.
    try {
      try {
        {
          std::lock_guard reload_lock(reload_mu_);
          (void)Refresh(false);
        }
        // After a check without an exception, the same failure is reported again if it returns.
        thrown.clear();
      } catch (const std::exception& error) {
        if (thrown != error.what()) {
          thrown = error.what();
          logging::Logf(logging::Level::kError,
                        "Failed to reload web config file, keeping the previous one: {}", thrown);
        }
      }
    } catch (...) {
      // Not even the report could be made: the configuration in force stays all the same.
    }
    lock.lock();
  }
}

std::shared_ptr<const WebConfigWatcher::Snapshot> WebConfigWatcher::Current() const {
  // The lock covers copying the pointer; a caller's snapshot stays alive after a swap for as long
  // as it is held.
  std::lock_guard lock(mu_);
  return snapshot_;
}

Status WebConfigWatcher::Reload() {
  std::lock_guard lock(reload_mu_);
  return Refresh(true);
}

Status WebConfigWatcher::Refresh(bool force) {
  std::vector<std::string> files;
  // Index 0 is the configuration file, which StampsOf adds by itself.
  for (size_t i = 1; i < stamps_.size(); ++i) files.push_back(stamps_[i].path);
  // Stamped before reading, so that a write during the read is seen at the next check.
  std::vector<Stamp> before = StampsOf(path_, files);
  if (!force && before == stamps_) return {};

  // Logins verified between this and the switch below are not carried: they verify again.
  std::shared_ptr<const Snapshot> current = Current();
  auto built = Build(path_, current.get());
  if (built && (*built)->config.tls != tls_) {
    // Made into a failed build, so that the steps below remember, log and return it like other
    // failures.
    built = Error{fmt::format("{}: tls_server_config: turning TLS {} needs a restart", path_,
                              tls_ ? "off" : "on")};
  }
  // A failed attempt is remembered too, so that it is reported once and not at every check.
  std::vector<std::string> now_read = built ? (*built)->config.Files() : files;
  // With the same names, the stamps taken before reading cover everything. New names need stamps
  // of their own, but the configuration file keeps its early one, so a write to it during the read
  // still shows as a difference.
  if (now_read == files) {
    stamps_ = std::move(before);
  } else {
    stamps_ = StampsOf(path_, now_read);
    stamps_.front() = before.front();
  }
  if (!built) {
    logging::Logf(logging::Level::kError,
                  "Failed to reload web config file, keeping the previous one: {}",
                  built.error().text);
    return built.error();
  }
  bool lost_authentication = false;
  {
    std::lock_guard lock(mu_);
    // Compared before the old snapshot is replaced: the warning is for going from some
    // authentication to none, not for having had none all along.
    lost_authentication = Authenticates(snapshot_->config) && !Authenticates((*built)->config);
    snapshot_ = std::move(*built);
  }
  if (lost_authentication) {
    logging::Logf(logging::Level::kWarning,
                  "Reloaded web config file {}: it asks for no login any more, every request is "
                  "now served without one",
                  path_);
    return {};
  }
  logging::Logf(logging::Level::kInfo, "Reloaded web config file {}", path_);
  return {};
}

}  // namespace unitscope::access
