/*
 * Speaks raw HTTP/1.1 over one blocking socket and parses the answers by hand. Read() draws bytes
 * through Fill() into buffered_, cuts one answer off the front and leaves any surplus for the next
 * call, so an interim answer and the final one after it come out in order. Fetch() bundles
 * connecting, sending and reading one answer, and Gunzip() unpacks a compressed body.
 */
#include "support/server_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace unitscope::test {
namespace {

// Long enough for any answer of a healthy server; only there so that a broken one cannot hang
// the test run.
constexpr int kReadTimeoutSeconds = 30;

bool SameName(const std::string& a, const std::string& b) {
  // The sizes must agree first, since strncasecmp over the length of `a` alone would let "Age"
  // match "Agent".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> HttpReply::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

size_t HttpReply::HeaderCount(const std::string& name) const {
  size_t count = 0;
  for (const auto& [key, value] : headers) count += SameName(key, name) ? 1 : 0;
  return count;
}

HttpClient::HttpClient(uint16_t port, const std::string& host) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error_ = std::strerror(errno);
    return;
  }
  timeval timeout{kReadTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + host;
    return;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  // Set only after the connect succeeded, which is what ok() relies on; on the earlier returns the
  // socket goes with the local Fd.
  fd_ = std::move(fd);
}

bool HttpClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL
    // turns a closed connection into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::strerror(errno);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HttpClient::Fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, an error and the receive timeout all look the same to the caller.
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<HttpReply> HttpClient::Read(bool head) {
  size_t header_end;
  // Searches before it fills, because an earlier read may already have brought this header;
  // waiting for more bytes could then block until the timeout.
  while ((header_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string header = buffered_.substr(0, header_end);
  buffered_.erase(0, header_end + 4);

  HttpReply reply;
  size_t line_end = header.find("\r\n");
  std::string status_line = header.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters, with the status digits starting at index 9.
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  reply.status = std::atoi(status_line.substr(9, 3).c_str());
  // line_end is the line break before the next header line. For "HTTP/1.1 200 OK\r\nA: b" it is
  // 15, so the line starts at 17; the next search finds nothing, the line runs to the end and the
  // loop stops.
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = header.find("\r\n", start);
    std::string line =
        header.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value_start = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(line.substr(0, colon),
                               value_start == std::string::npos ? "" : line.substr(value_start));
  }

  // Interim (1xx) answers have no body; neither has the answer to a HEAD request.
  if (head || (reply.status >= 100 && reply.status < 200)) return reply;
  if (auto length = reply.Header("Content-Length")) {
    size_t size = std::stoul(*length);
    while (buffered_.size() < size) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = buffered_.substr(0, size);
    buffered_.erase(0, size);
  } else {
    // Without a length the body lasts until Fill() fails, so on a connection kept open this ends
    // only with the receive timeout.
    while (Fill()) {
    }
    reply.body = std::move(buffered_);
    // A moved-from string has unspecified content, and the next Read() starts from this buffer.
    buffered_.clear();
  }
  return reply;
}

std::optional<HttpReply> HttpClient::RoundTrip(const std::string& bytes, bool head) {
  if (!Send(bytes)) return std::nullopt;
  return Read(head);
}

bool HttpClient::ClosedByPeer() {
  // Leftover bytes mean the server sent more than the answers read so far.
  if (!buffered_.empty()) return false;
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed; a timeout or a received byte does not, and such a byte is
    // consumed.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) text += header + "\r\n";
  return text + "\r\n";
}

std::optional<HttpReply> Fetch(uint16_t port, const std::string& method, const std::string& target,
                               const std::vector<std::string>& headers) {
  HttpClient client(port);
  if (!client.ok()) return std::nullopt;
  // An answer to HEAD may announce a Content-Length without sending a body, and Read() would wait
  // for it in vain.
  return client.RoundTrip(RequestText(method, target, headers), method == "HEAD");
}

std::optional<std::string> Gunzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and refuse a plain zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // Frees the inflate state on each return below.
  struct InflateEnd {
    z_stream& stream;
    ~InflateEnd() { inflateEnd(&stream); }
  } end{stream};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Truncated or empty input ends here too: with nothing left to read, inflate reports
    // Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
    // If 6384 of the 16384 bytes are still free, 10000 were written and are appended.
    out.append(chunk, sizeof chunk - stream.avail_out);
  } while (rc != Z_STREAM_END);
  if (stream.avail_in != 0) return std::nullopt;  // bytes after the gzip member
  return out;
}

}  // namespace unitscope::test
