#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace unitscope::http {

// Turns the bytes that arrive on one connection into requests, one at a time, without touching
// the socket: the connection reads, this decides. Lenient where Go's server is (a bare LF ends a
// header line), strict where a server must be (sizes, one Host). It never throws: every fault of
// the input ends as a refusal with the status to answer.
class RequestReader {
 public:
  struct Limits {
    // The whole header block, request line included; parsed, it may hold twice that.
    size_t header_bytes = 1 << 20;
    size_t field_bytes = kMaxFieldBytes;
    size_t body_bytes = 1 << 20;  // bodies are read and dropped, never kept
  };

  enum class Step {
    kNeedMore,  // nothing to do until more bytes arrive
    kDone,      // a whole request has been read: Take it
    kRefused,   // answer Refusal and close the connection
  };

  explicit RequestReader(Limits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads from the front of the bytes that have arrived and not yet been consumed; adds to
  // `consumed` what it used up. Call again with the rest after kNeedMore and more input.
  Step Read(std::string_view input, size_t& consumed);

  // Forgets the request read so far, to read the next one on the connection.
  void Reset();

  // What the request read so far holds in memory, apart from the input; after Take, what it
  // held, until Reset.
  size_t HeldBytes() const;
  // The whole header has been read (also true once the request is done).
  bool HeaderDone() const;
  // The header asked to be told that its body is welcome, and the body has not been read yet.
  bool ExpectsContinue() const;
  bool KeepAlive() const { return keep_alive_; }
  // After kRefused: the status to answer with (400, 413, 431 or 505).
  unsigned Refusal() const { return refusal_; }
  // After kDone: the request, which is moved out.
  HttpRequest Take() { return std::move(request_); }

 private:
  class Parser;

  Step ReadHeader(std::string_view input, size_t& consumed);
  Step ReadBody(std::string_view input, size_t& consumed);
  Step Refuse(unsigned status);
  Step CheckHeader();

  Limits limits_;
  std::unique_ptr<Parser> parser_;
  HttpRequest request_;
  size_t scanned_ = 0;  // how far the search for the end of the header has come
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  unsigned refusal_ = 0;
};

// The header block as Beast reads it: every line ending in CRLF. Lines that end in a bare LF get
// the CR added; nothing else changes.
std::string NormalizeLineEnds(std::string_view header);

// The length of the header block at the front of the input, up to and including the empty line
// that ends it (CRLF or bare LF), or npos while that line has not arrived. `from` is how far an
// earlier search on the front of the same input got without finding it.
size_t FindHeaderEnd(std::string_view input, size_t from = 0);

}  // namespace unitscope::http
