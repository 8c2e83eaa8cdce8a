#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace unitscope::test {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header (name compared without regard to case).
  std::optional<std::string> Header(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
};

// A blocking client on one TCP connection to a loopback address, writing raw bytes so that
// tests can send anything, and reading answers framed by Content-Length (or by the close).
class HttpClient {
 public:
  // Connects to the IPv4 `host`; ok() tells whether that worked.
  explicit HttpClient(uint16_t port, const std::string& host = "127.0.0.1");

  bool ok() const { return fd_.get() >= 0; }
  const std::string& error() const { return error_; }

  bool Send(const std::string& bytes);
  // One answer; for a HEAD request, and for an interim (1xx) answer, no body is read. Nothing on a
  // read error or a close before a whole header.
  std::optional<HttpReply> Read(bool head = false);
  std::optional<HttpReply> RoundTrip(const std::string& bytes, bool head = false);
  // True when the server closed the connection (reads end of stream) and sent nothing more.
  bool ClosedByPeer();

 private:
  bool Fill();

  Fd fd_;
  std::string error_;
  std::string buffered_;
};

// "GET /path HTTP/1.1" with Host and the extra header lines ("Name: value").
std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers = {});

// One request on a fresh connection.
std::optional<HttpReply> Fetch(uint16_t port, const std::string& method, const std::string& target,
                               const std::vector<std::string>& headers = {});

// Inflates a gzip body; nothing when it is not valid gzip.
std::optional<std::string> Gunzip(const std::string& data);

}  // namespace unitscope::test
