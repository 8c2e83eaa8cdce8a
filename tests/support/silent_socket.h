#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace unitscope::test {

// A unix socket in a fresh directory that takes connections and never answers them: a peer hung
// before the handshake, as a stopped dbus-daemon or a hung systemd on its private socket is.
// Connecting to it succeeds; the connection then waits in its backlog for ever.
class SilentSocket {
 public:
  SilentSocket();

  // Empty once it listens; else what went wrong.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  const std::string& path() const { return path_; }
  // The socket as a D-Bus address.
  std::string address() const { return "unix:path=" + path_; }

  // The connections made to it so far. Counting takes them out of the backlog; they stay open,
  // unanswered, as long as the socket lives.
  size_t Connections();

 private:
  TempDir scratch_;
  std::string path_;
  std::string error_;
  Fd listener_;
  std::vector<Fd> taken_;
};

}  // namespace unitscope::test
