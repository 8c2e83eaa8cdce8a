/*
 * Drives Beast's parser over a connection's buffered bytes in two phases. Read passes the input to
 * ReadHeader until a complete header block has arrived; that block is parsed in one go, lands in
 * request_ through the parser's callbacks and is vetted by CheckHeader. ReadBody then feeds what
 * follows to the same parser, which drops the body. A fault in either phase goes through Refuse,
 * whose status sticks until Reset, and Reset must also run between two requests.
 */
#include "http/request_reader.h"

#include <strings.h>

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request_target.h"

namespace unitscope::http {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Beast's request parser, keeping the fields in the request itself rather than in Beast's own
// container (whose 16-bit lengths throw on large fields), and dropping the body.
class RequestReader::Parser : public http::basic_parser<true> {
 public:
  Parser(HttpRequest& request, size_t field_bytes, size_t held_bytes)
      : request_(request), field_bytes_(field_bytes), held_limit_(held_bytes) {}

  size_t hosts = 0;
  bool expect_continue = false;
  // What the parsed request holds, its fields' bookkeeping included.
  size_t held = 0;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method = std::string(method);
    request_.target = std::string(target);
    // Assigned, not added: the request line comes before the fields, so the count starts here and
    // on_field_impl adds to it.
    held = method.size() + target.size();
    request_.version = static_cast<unsigned>(version);
  }

  // The base class demands this override but calls it for responses only.
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }

  void on_field_impl(http::field name, string_view name_string, string_view value,
                     error_code& ec) override {
    // Both limits are checked before anything is copied, so a refused field is never stored in the
    // request.
    if (name_string.size() > field_bytes_ || value.size() > field_bytes_) {
      ec = http::error::header_limit;
      return;
    }
    // Thousands of tiny fields would cost many times the header's own bytes.
    held += name_string.size() + value.size() + kFieldOverhead;
    if (held > held_limit_) {
      ec = http::error::header_limit;
      return;
    }
    // Repeated fields are all kept, so the Host fields are counted here for CheckHeader to judge.
    if (name == http::field::host) ++hosts;
    if (name == http::field::expect && EqualsNoCase({value.data(), value.size()}, "100-continue")) {
      expect_continue = true;
    }
    request_.headers.emplace_back(std::string(name_string), std::string(value));
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // Two strings and a pair per field, and the slack of the vector that grows to hold them.
  static constexpr size_t kFieldOverhead = 2 * sizeof(Headers::value_type);

  HttpRequest& request_;
  const size_t field_bytes_;
  const size_t held_limit_;
};

size_t FindHeaderEnd(std::string_view input, size_t from) {
  // Step back over what may precede a line end already seen: "\n" or "\n\r".
  size_t at = from >= 2 ? from - 2 : 0;
  while ((at = input.find('\n', at)) != std::string_view::npos) {
    // A line is empty when its line end directly follows another one or opens the input. In
    // "a\r\n\r\n" the LF at 2 follows "a\r" and does not count; the LF at 4 has CR at 3 and LF at
    // 2 before it, so the result is 5. Testing at == 1 first keeps at - 2 from wrapping.
    bool empty_line = at == 0 || input[at - 1] == '\n' ||
                      (input[at - 1] == '\r' && (at == 1 || input[at - 2] == '\n'));
    if (empty_line) return at + 1;
    ++at;
  }
  return std::string_view::npos;
}

std::string NormalizeLineEnds(std::string_view header) {
  std::string out;
  out.reserve(header.size() + header.size() / 16);
  for (size_t i = 0; i < header.size(); ++i) {
    // Only a LF without its CR gets one: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r')) out += '\r';
    out += header[i];
  }
  return out;
}

RequestReader::RequestReader(Limits limits) : limits_(limits) {
  Reset();
}

RequestReader::~RequestReader() = default;

// A Beast parser reads a single message, so each request gets a new one. It holds a reference to
// the member request_, which is emptied first.
void RequestReader::Reset() {
  request_ = HttpRequest{};
  // Room for any header of real fields within the limit, not for thousands of tiny ones.
  parser_ = std::make_unique<Parser>(request_, limits_.field_bytes, 2 * limits_.header_bytes);
  parser_->body_limit(limits_.body_bytes);
  scanned_ = 0;
  keep_alive_ = false;
  expect_continue_ = false;
  refusal_ = 0;
}

size_t RequestReader::HeldBytes() const {
  // The count lives in the parser, so moving the request out does not change it.
  return parser_->held;
}

bool RequestReader::HeaderDone() const {
  return parser_->is_header_done();
}

bool RequestReader::ExpectsContinue() const {
  return expect_continue_ && !parser_->is_done();
}

RequestReader::Step RequestReader::Read(std::string_view input, size_t& consumed) {
  // A refusal is final: after a fault the start of the next request can't be found in the stream,
  // so further input is not looked at.
  if (refusal_ != 0) return Step::kRefused;
  try {
    if (!parser_->is_header_done()) {
      size_t used = 0;
      Step step = ReadHeader(input, used);
      consumed += used;
      // Goes on only when this call completed the header and a body is still due; the bytes behind
      // the header may already hold some of it.
      if (step != Step::kNeedMore || !parser_->is_header_done()) return step;
      input.remove_prefix(used);
    }
    if (parser_->is_done()) return Step::kDone;
    return ReadBody(input, consumed);
  } catch (const std::exception&) {
    // Allocation failure for a huge header and the like: refuse this request, keep serving.
    return Refuse(400);
  }
}

RequestReader::Step RequestReader::ReadHeader(std::string_view input, size_t& consumed) {
  size_t end = FindHeaderEnd(input, scanned_);
  if (end == std::string_view::npos) {
    // Nothing was consumed, so the next call sees the same front of the input and can resume here
    // instead of searching it all again.
    scanned_ = input.size();
    // Refusing before the end is in sight stops a header that never ends from growing the caller's
    // buffer without bound.
    return input.size() > limits_.header_bytes ? Refuse(431) : Step::kNeedMore;
  }
  if (end > limits_.header_bytes) return Refuse(431);

  std::string header = NormalizeLineEnds(input.substr(0, end));
  // The size was checked on the bytes as they arrived. Beast's limit is set to the normalized
  // length, so that neither its smaller default nor the added CRs cause a refusal.
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(header.size(), std::numeric_limits<std::uint32_t>::max())));
  error_code error;
  size_t parsed = parser_->put(boost::asio::buffer(header.data(), header.size()), error);
  if (!error && !parser_->is_header_done()) error = http::error::partial_message;
  if (error == http::error::header_limit) return Refuse(431);
  // Beast compares Content-Length with the body limit as the header ends, so a body announced as
  // too large is refused before it is read. A chunked body has no announced size and is caught in
  // ReadBody.
  if (error == http::error::body_limit) return Refuse(413);
  if (error == http::error::bad_version) return Refuse(505);
  if (error || parsed != header.size()) return Refuse(400);
  // The caller's buffer holds the raw bytes, so their length counts, not the normalized one: "GET
  // / HTTP/1.1\nHost: a\n\n" consumes 24 bytes though 27 were parsed.
  consumed = end;

  // Here kNeedMore from CheckHeader only means that the header passed.
  if (Step checked = CheckHeader(); checked == Step::kRefused) return checked;
  keep_alive_ = parser_->keep_alive();
  // An interim answer only makes sense to an HTTP/1.1 client that waits to send a body.
  expect_continue_ = parser_->expect_continue && request_.version >= 11;
  // From here on one put call may run through several pieces of the body, such as chunks, instead
  // of stopping after each.
  parser_->eager(true);
  return parser_->is_done() ? Step::kDone : Step::kNeedMore;
}

RequestReader::Step RequestReader::CheckHeader() {
  // HTTP/1.1 requires exactly one Host header.
  size_t hosts = parser_->hosts;
  // Version 11 stands for HTTP/1.1. An HTTP/1.0 request and a CONNECT may come without Host, but
  // two Host fields are refused for both as well.
  if (hosts > 1 || (request_.version >= 11 && hosts == 0 && request_.method != "CONNECT")) {
    return Refuse(400);
  }
  auto target = ParseRequestTarget(request_.method, request_.target);
  if (!target) return Refuse(400);
  request_.path = std::move(target->path);
  request_.raw_query = std::move(target->raw_query);
  return Step::kNeedMore;
}

RequestReader::Step RequestReader::ReadBody(std::string_view input, size_t& consumed) {
  while (!input.empty() && !parser_->is_done()) {
    error_code error;
    size_t used = parser_->put(boost::asio::buffer(input.data(), input.size()), error);
    // Counted before the error is examined, since a call that ends in need_more may have used up
    // bytes first.
    consumed += used;
    input.remove_prefix(used);
    if (error == http::error::need_more) break;
    if (error == http::error::body_limit) return Refuse(413);
    if (error) return Refuse(400);
    // Without progress the same bytes would be offered forever; leave and wait for more input.
    if (used == 0) break;
  }
  return parser_->is_done() ? Step::kDone : Step::kNeedMore;
}

RequestReader::Step RequestReader::Refuse(unsigned status) {
  refusal_ = status;
  return Step::kRefused;
}

}  // namespace unitscope::http
