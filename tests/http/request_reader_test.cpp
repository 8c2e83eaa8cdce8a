/*
 * Feeds raw bytes to RequestReader and checks what comes of them: a finished request, a refusal
 * with an HTTP status, or a call for more bytes. A caller hands Read the bytes not yet consumed,
 * and Read adds what it took to the caller's running count. After kDone the caller may ask
 * KeepAlive and Take the request, then Reset before reading the next one from the same bytes. The
 * last test covers the search for the blank line that ends a header, which must be able to resume.
 */
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unitscope::http {
namespace {

using Step = RequestReader::Step;

struct Outcome {
  Step step = Step::kNeedMore;
  unsigned refusal = 0;
  size_t consumed = 0;
  HttpRequest request;
};

// Feeds the bytes in pieces of `piece` bytes, as a slow client would send them, and reads one
// request.
Outcome ReadOne(const std::string& bytes, RequestReader::Limits limits = {},
                size_t piece = std::string::npos) {
  RequestReader reader(limits);
  Outcome out;
  size_t arrived = 0;
  // With the default `piece` one round brings all the bytes; with 7 the end of the view grows by
  // up to 7 each round, so line ends and fields arrive split. The loop also stops when the bytes
  // run out, which leaves kNeedMore as the outcome.
  do {
    arrived = std::min(bytes.size(), arrived + std::min(piece, bytes.size()));
    std::string_view input(bytes.data() + out.consumed, arrived - out.consumed);
    out.step = reader.Read(input, out.consumed);
  } while (out.step == Step::kNeedMore && arrived < bytes.size());
  if (out.step == Step::kRefused) out.refusal = reader.Refusal();
  if (out.step == Step::kDone) out.request = reader.Take();
  return out;
}

// value_bytes counts the value alone, without the name, the separator and the line end, so
// Field(kMaxFieldBytes) sits exactly at the limit.
std::string Field(size_t value_bytes) {
  return "X-Big: " + std::string(value_bytes, 'a') + "\r\n";
}

TEST(RequestReaderTest, ReadsRequestsOrRefusesThem) {
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  // A refusal need not wait for the body: a declared length of 1048577, one more than 1 MiB,
  // brings 413 with no body byte sent.
  struct Case {
    std::string name;
    std::string bytes;
    Step step;
    unsigned refusal;
  } cases[] = {
      {"plain", get + "\r\n", Step::kDone, 0},
      // Go's server takes a bare LF for a line end, and so do we, also mixed with CRLF.
      {"bare LF", "GET /healthz HTTP/1.1\nHost: x\n\n", Step::kDone, 0},
      {"mixed line ends", "GET /healthz HTTP/1.1\r\nHost: x\n\r\n", Step::kDone, 0},
      {"unfinished header", get, Step::kNeedMore, 0},
      {"field at the limit", get + Field(kMaxFieldBytes) + "\r\n", Step::kDone, 0},
      // Beast cannot hold these (16-bit lengths) and used to throw them out of the I/O thread.
      {"value over the limit", get + Field(kMaxFieldBytes + 1) + "\r\n", Step::kRefused, 431},
      {"value of 65534 bytes", get + Field(65534) + "\r\n", Step::kDone, 0},
      {"value of 70000 bytes", get + Field(70000) + "\r\n", Step::kRefused, 431},
      {"name over the limit", get + std::string(kMaxFieldBytes + 1, 'n') + ": 1\r\n\r\n",
       Step::kRefused, 431},
      {"header block over 1 MiB", get + Field(600000) + Field(600000) + "\r\n", Step::kRefused,
       431},
      {"unended header over 1 MiB", get + std::string(2 << 20, 'a'), Step::kRefused, 431},
      {"target of 1 MiB", "GET /?" + std::string(1 << 20, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       Step::kRefused, 431},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", Step::kRefused, 400},
      {"two Hosts", get + "Host: y\r\n\r\n", Step::kRefused, 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", Step::kDone, 0},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", Step::kRefused, 400},
      {"unknown version", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", Step::kRefused, 505},
      {"leading empty line", "\r\n" + get + "\r\n", Step::kRefused, 400},
      {"declared body too large", get + "Content-Length: 1048577\r\n\r\n", Step::kRefused, 413},
      {"body", get + "Content-Length: 3\r\n\r\nabc", Step::kDone, 0},
      {"body still to come", get + "Content-Length: 3\r\n\r\nab", Step::kNeedMore, 0},
      {"chunked body", get + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Step::kDone,
       0},
      {"bad chunk", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", Step::kRefused, 400},
      {"a response", "HTTP/1.1 200 OK\r\n\r\n", Step::kRefused, 400},
      {"binary", std::string("\0\xff\r\n\r\n", 6), Step::kRefused, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and in small pieces: how the bytes arrive must not matter.
    for (size_t piece : {std::string::npos, size_t{7}}) {
      // Seven bytes at a time, a 2 MiB header could take about 300000 reads, so inputs this long
      // run only whole.
      if (piece != std::string::npos && c.bytes.size() > 200000) continue;
      Outcome out = ReadOne(c.bytes, {}, piece);
      EXPECT_EQ(out.step, c.step) << "piece " << piece;
      EXPECT_EQ(out.refusal, c.refusal) << "piece " << piece;
    }
  }
}

TEST(RequestReaderTest, KeepsWhatHandlersSee) {
  Outcome out = ReadOne(
      "POST http://h/a%20b?x=1&y HTTP/1.1\nHost: h\nAccept:  text/plain \nContent-Length: 2\n\nhi");
  ASSERT_EQ(out.step, Step::kDone);
  EXPECT_EQ(out.request.method, "POST");
  EXPECT_EQ(out.request.target, "http://h/a%20b?x=1&y");
  // path is decoded and lacks scheme, host and query, while target keeps the bytes as sent.
  EXPECT_EQ(out.request.path, "/a b");
  EXPECT_EQ(out.request.raw_query, "x=1&y");
  EXPECT_EQ(out.request.version, 11u);
  // The lookup ignores case, and the blanks around the value are gone.
  EXPECT_EQ(out.request.Header("accept"), "text/plain");
  EXPECT_EQ(out.request.headers.size(), 3u);
}

TEST(RequestReaderTest, ReadsPipelinedRequestsOneAfterTheOther) {
  const std::string bytes =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b HTTP/1.0\n\n"
      "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RequestReader reader({});
  size_t consumed = 0;
  struct Expected {
    const char* path;
    bool keep_alive;
  } expected[] = {{"/a", true}, {"/b", false}, {"/c", false}};
  for (const Expected& e : expected) {
    ASSERT_EQ(reader.Read(std::string_view(bytes).substr(consumed), consumed), Step::kDone);
    // /b is HTTP/1.0 and does not ask to stay open, /c asks to close. The reader just reports this
    // and still reads on after /b.
    EXPECT_EQ(reader.KeepAlive(), e.keep_alive) << e.path;
    EXPECT_EQ(reader.Take().path, e.path);
    reader.Reset();
  }
  EXPECT_EQ(consumed, bytes.size());
}

TEST(RequestReaderTest, TellsWhenTheClientWaitsForContinue) {
  struct Case {
    std::string bytes;
    bool header_done;
    // True in the first case alone: the header is complete, the client speaks HTTP/1.1 and a
    // declared body has not arrived yet. The value of Expect matches in either case.
    bool expects_continue;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true,
       true},
      // Nothing to wait for: no body, or the body is already here.
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", true,
       false},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", true,
       false},
      // HTTP/1.0 clients know nothing of interim answers.
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n", false, false},
  };
  for (const Case& c : cases) {
    RequestReader reader({});
    size_t consumed = 0;
    (void)reader.Read(c.bytes, consumed);
    EXPECT_EQ(reader.HeaderDone(), c.header_done) << c.bytes;
    EXPECT_EQ(reader.ExpectsContinue(), c.expects_continue) << c.bytes;
  }
}

TEST(RequestReaderTest, FindsTheEndOfTheHeaderWhereverTheSearchResumes) {
  struct Case {
    std::string input;
    // Index just past the blank line: 16 bytes of request line, 9 of Host and 2 for the last CRLF
    // make 27.
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: x\n\nbody", 24},
      {"GET / HTTP/1.1\nHost: x\n\r\nbody", 25},
      {"GET / HTTP/1.1\r\nHost: x\r\n", std::string::npos},
      {"a\r\rb\n\r\r\n", std::string::npos},
      {"\n", 1},
  };
  for (const Case& c : cases) {
    // For npos the bound becomes the input size. Starting at `end` itself means that the blank
    // line lies wholly before `from`, so the search has to look back to find it.
    for (size_t from = 0; from <= std::min(c.input.size(), c.end); ++from) {
      // A resumed search starts where an earlier one, on fewer bytes, stopped.
      EXPECT_EQ(FindHeaderEnd(c.input, from), c.end) << c.input << " from " << from;
    }
  }
  // A CRLF that is already there stays as it is instead of gaining a second CR.
  EXPECT_EQ(NormalizeLineEnds("A\nB\r\nC\n\n"), "A\r\nB\r\nC\r\n\r\n");
}

}  // namespace
}  // namespace unitscope::http
