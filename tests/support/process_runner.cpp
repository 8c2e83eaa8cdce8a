/*
 * Runs one child program with its output sent to files in a scratch directory and, as root, with
 * parts of the file system replaced in a private mount namespace. Start() prepares strings,
 * pointers and descriptors before the fork, leaving the child to mount, redirect and execute.
 * Wait() keeps the final status in status_, which Signal() and the destructor check so that a pid
 * it has already reaped is left alone. The output readers open the files afresh on each call and
 * so work while the program still runs.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace unitscope::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Leaves out inherited entries whose name an override carries, then appends the overrides:
// HOME=/root inherited and HOME=/tmp given leave only HOME=/tmp. Whole names are compared, so PATH
// does not displace PATHEXT.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& override : overrides) {
      if (override.substr(0, override.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(std::move(text));
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged until execve; the closing
// null marks the end of the array for it.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    // Tested after the search, so even a zero timeout looks at the file once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ProcessRunner::ProcessRunner() : var_log_(dir_.path() + "/var-log") {
  ::mkdir(var_log_.c_str(), 0755);
}

ProcessRunner::~ProcessRunner() {
  // Killing alone would leave a zombie for the rest of the test run, hence the blocking wait after
  // it.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ProcessRunner::Start(const Options& options) {
  if (options.argv.empty()) return "no program";
  // Copies and pointer arrays are built before the fork, because allocating in the child could
  // deadlock on a lock that another thread of the test held at that moment.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = MergedEnvironment(options.env);
  std::vector<char*> argv_pointers = Pointers(argv);
  std::vector<char*> env_pointers = Pointers(env);
  bool root = ::geteuid() == 0;
  struct stat info {};
  // Without root, or where the directory is missing, this step and the private /var/log are
  // skipped quietly, whereas an /etc layer without root is an error.
  bool hide_systemd =
      options.hide_systemd && root && ::stat("/run/systemd", &info) == 0 && S_ISDIR(info.st_mode);
  bool own_var_log =
      options.private_var_log && root && ::stat("/var/log", &info) == 0 && S_ISDIR(info.st_mode);
  private_var_log_ = own_var_log;
  if (!options.etc_layer.empty() && !root) return "an /etc layer needs root";
  // Overlayfs puts the leftmost lower directory on top, so a file in the layer hides the one of
  // the same name in /etc.
  std::string overlay_options = "lowerdir=" + options.etc_layer + ":/etc";

  // dup2 does not pass on close-on-exec, so the program keeps descriptors 0 to 2 while the
  // originals close at execve.
  Fd out(::open((dir_.path() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd err(::open((dir_.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out.get() < 0 || err.get() < 0 || in.get() < 0) return std::strerror(errno);

  pid_t pid = ::fork();
  if (pid < 0) return std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (hide_systemd || own_var_log || !options.etc_layer.empty()) {
      // Exit code 126 stands for a failed setup step, 127 for a failed execve.
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(126);
      // The new namespace may inherit shared propagation, under which the mounts below would show
      // up on the machine too; making the whole tree private stops that.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(126);
    }
    if (hide_systemd && ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(126);
    }
    if (own_var_log && ::mount(var_log_.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(126);
    }
    if (!options.etc_layer.empty() &&
        ::mount("overlay", "/etc", "overlay", MS_RDONLY, overlay_options.c_str()) != 0) {
      ::_exit(126);
    }
    ::dup2(in.get(), STDIN_FILENO);
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    // Signals the test runner ignores or blocks must reach the program as usual.
    sigset_t none;
    // A signal mask and ignored signals survive execve.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Success means only that the fork worked; a program that cannot be executed shows up later, as
  // exit code 127 from Wait().
  return {};
}

void ProcessRunner::Signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> ProcessRunner::Wait(std::chrono::milliseconds timeout) {
  // Once known, the status is returned again without another waitpid. It is the raw wait status,
  // so exit code 1 arrives as 256 and needs WEXITSTATUS.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return status_;
    }
    // A result of 0 means the child still runs, and an interrupted call is simply tried again.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ProcessRunner::Stdout() const {
  return ReadFile(dir_.path() + "/stdout");
}
std::string ProcessRunner::Stderr() const {
  return ReadFile(dir_.path() + "/stderr");
}

bool ProcessRunner::WaitForStderr(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return WaitForText(dir_.path() + "/stderr", text, timeout);
}

bool ProcessRunner::WaitForStdout(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return WaitForText(dir_.path() + "/stdout", text, timeout);
}

std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  // Opening the listing with an error code gives an empty range for a process that is gone, where
  // the other form would throw.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name = ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // A thread that ended between the listing and the read has no name left.
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace unitscope::test
