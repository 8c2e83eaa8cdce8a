// Tests that start the real exporter with a web configuration file and talk to it with the
// openssl and curl commands, on loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bcrypt_hash.h"
#include "support/child_process.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"
#include "support/server_private_network.h"
#include "support/test_certs.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// Checks the exporter's HTTPS side from outside: a test writes a web configuration into its
// scratch directory, starts the built program on a fixed loopback port, probes it with curl,
// openssl or a raw socket, stops it with SIGTERM and in several cases reads its log. Small helpers
// turn commands and connections into plain values that tables of cases can compare. The
// certificates are made once for the suite. The private network is entered here, before the tests
// run; where that fails, a lock file lets one test at a time use the port.
const bool kPrivateNetwork = EnterPrivateNetwork();

constexpr uint16_t kTlsPort = 19443;
constexpr uint16_t kPlainPort = 19080;
constexpr auto kPatience = 60s;

// A file that cannot be opened reads as empty text, so callers may poll a log that does not exist
// yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search moves on by one character after each match, so overlapping matches count: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A shell command's exit code and standard output (standard error joins it when asked).
struct Command {
  int exit = -1;
  std::string output;
};
// The command goes through the shell, so pipes and quotes work, and the exit code of a pipeline is
// that of its last command. The code is -1 when the shell could not be started or was ended by a
// signal.
Command Shell(const std::string& command) {
  Command result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  // Closed only after the output has been read to its end; a command with more output than the
  // pipe holds would otherwise be cut off.
  int status = ::pclose(pipe);
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// What curl got: its exit code (0: an HTTP answer arrived), the status and the answer.
struct CurlReply {
  int exit = -1;
  int status = 0;
  std::string headers;
  std::string body;
};

class TlsProcessTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored for the whole process because SSL_write on a socket has no flag to suppress
  // it: writing to a connection the server has already closed would end the test program instead
  // of returning an error.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    certs_ = std::make_unique<TestCerts>();
  }
  static void TearDownTestSuite() { certs_.reset(); }

  void SetUp() override {
    ASSERT_EQ(certs_->error(), "");
    // Without a network of its own, the test shares the fixed port with other runs on this
    // machine, so it takes a lock first. The lock lasts as long as port_lock_ keeps the file open,
    // which is until the fixture is destroyed.
    if (!kPrivateNetwork) {
      port_lock_.reset(
          ::open("/tmp/unitscope-test-port-19443.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600));
      ASSERT_GE(port_lock_.get(), 0);
      // Waits here until another holder lets go. The descriptor is close-on-exec, so a started
      // exporter cannot keep the lock alive.
      ASSERT_EQ(::flock(port_lock_.get(), LOCK_EX), 0);
      // The lock only holds off programs that take it. If something else already listens on the
      // port, the test is skipped, as it would be talking to the wrong server.
      if (HttpClient(kTlsPort).ok()) GTEST_SKIP() << "127.0.0.1:19443 is in use on this machine";
    }
  }

  std::string Cert(const std::string& name) const { return certs_->Path(name); }
  std::string Scratch(const std::string& name) const { return scratch_.path() + "/" + name; }
  std::string LogText() const { return ReadAll(Scratch("unitscope.log")); }

  // The exporter's own configuration file, with the web configuration file next to it.
  std::string WriteConfigs(const std::string& web, uint16_t port = kTlsPort,
                           const std::string& extra = "") {
    // Both files are written by unnamed streams that close at the end of their statements, so they
    // are complete when the exporter starts. Each call overwrites web.yml, which lets a test loop
    // over configurations.
    std::ofstream(Scratch("web.yml")) << web;
    const std::string config = Scratch("unitscope-" + std::to_string(port) + ".yml");
    std::ofstream(config) << "address: 127.0.0.1\nport: " << port
                          << "\nlog:\n  log_path: " << Scratch("unitscope.log")
                          << "\nweb_config_file: " << Scratch("web.yml") << "\n"
                          << extra;
    return config;
  }

  // Returns when the port accepts a connection. A failed ASSERT leaves only this helper, not the
  // calling test, which goes on to its next statement.
  void StartExporter(ProcessRunner& exporter, const std::string& config, uint16_t port = kTlsPort) {
    ProcessRunner::Options options;
    options.argv = {UNITSCOPE_BUILD_DIR "/unitscope", "-c", config};
    // A path inside the scratch directory where no socket exists, so the exporter under test
    // cannot reach the machine's own bus.
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + Scratch("no-bus")};
    ASSERT_EQ(exporter.Start(options), "");
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!HttpClient(port).ok()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << exporter.Stderr();
      // This wait is also the pause between two attempts: it gives the exporter 10 ms, and if the
      // process ends in that time, the test fails at once with its error output rather than after
      // the full minute.
      ASSERT_FALSE(exporter.Wait(10ms)) << exporter.Stderr();
    }
  }

  // Demands an orderly end within the patience: exit status 0, not death by the signal. The next
  // start on the same port relies on this one being over.
  void Stop(ProcessRunner& exporter) {
    exporter.Signal(SIGTERM);
    auto status = exporter.Wait(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  // The options go into the shell command as they are, so they may hold several arguments, and the
  // caller quotes what needs quoting. The exporter's certificate is verified against the test
  // authority, so a bad one shows as a non-zero exit code.
  CurlReply Curl(const std::string& path, const std::string& options = "") const {
    const std::string headers = Scratch("curl-headers");
    const std::string body = Scratch("curl-body");
    // The files of the previous call are removed first; a request that gets no answer would
    // otherwise report the old headers and body.
    std::filesystem::remove(headers);
    std::filesystem::remove(body);
    Command run = Shell("curl -sS --max-time 20 --cacert '" + Cert("ca.pem") + "' -D '" + headers +
                        "' -o '" + body + "' -w '%{http_code}' " + options +
                        " 'https://127.0.0.1:" + std::to_string(kTlsPort) + path + "' 2>/dev/null");
    CurlReply reply;
    reply.exit = run.exit;
    // Without an answer curl prints 000, which becomes status 0.
    reply.status = std::atoi(run.output.c_str());
    reply.headers = ReadAll(headers);
    reply.body = ReadAll(body);
    return reply;
  }

  std::string ClientCert(const std::string& name) const {
    return "--cert '" + Cert(name + ".pem") + "' --key '" + Cert(name + ".key") + "'";
  }

  // The serial number of the certificate the exporter presents on a new connection.
  std::string ServedSerial() const {
    // Each call makes a new handshake, and the empty standard input ends the session right after
    // it. If the handshake fails, the second command has nothing to read and the result is empty
    // text, not an error.
    return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(kTlsPort) +
                 " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null")
        .output;
  }

  static std::unique_ptr<TestCerts> certs_;
  TempDir scratch_;
  Fd port_lock_;
};

std::unique_ptr<TestCerts> TlsProcessTest::certs_;

// One request on a fresh connection, over TLS (not verified: only the answer matters here) or
// plain; everything read until the server closes or the patience ends.
std::string Exchange(uint16_t port, bool tls, const std::string& request) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // This text and the one for a failed handshake hold no status line, so StatusLines turns them
    // into an empty string that callers can tell from an answer.
    return "connect failed";
  }
  // Longer than the 10 s the exporter waits for an unfinished body, so its 408 arrives before this
  // side gives up. Reads over TLS are bound by it too, as they use the same descriptor.
  timeval timeout{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // Declared after the context and the descriptor, so it is freed before them. SSL_set_fd does not
  // take ownership; the socket is still closed by fd.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls) {
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_connect(ssl.get()) != 1) return "handshake failed";
  }
  // At most 16384 bytes go out per call, the largest content of one TLS record; 1 MiB takes 64
  // full rounds. A short write just moves the offset by what was accepted.
  for (size_t sent = 0; sent < request.size();) {
    size_t size = std::min<size_t>(request.size() - sent, 16384);
    int n = tls ? SSL_write(ssl.get(), request.data() + sent, static_cast<int>(size))
                : static_cast<int>(::send(fd.get(), request.data() + sent, size, MSG_NOSIGNAL));
    if (n <= 0) break;  // refused before the end: the answer may still be there to read
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char chunk[16384];
  for (;;) {
    int n = tls ? SSL_read(ssl.get(), chunk, sizeof chunk)
                : static_cast<int>(::recv(fd.get(), chunk, sizeof chunk, 0));
    // The orderly close, an error and the receive timeout all end the loop, and what arrived until
    // then is the answer.
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  // OpenSSL keeps its errors in a queue per thread. What a failed read or write left there would
  // be mistaken for the result of a later call on this thread.
  ERR_clear_error();
  return answer;
}

// The security level OpenSSL gives a new context on this system.
int SecurityLevel() {
  // The expected text for a refused TLS10 contains this number, so the test asks the library here
  // instead of fixing a level that differs between systems.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  return ctx ? SSL_CTX_get_security_level(ctx.get()) : -1;
}

// Status lines of what came back, one per line ("HTTP/1.1 100 Continue\nHTTP/1.1 200 OK").
std::string StatusLines(const std::string& answer) {
  std::string lines;
  // One connection can carry several answers, such as a 100 Continue before the final one. A match
  // counts at the very start or right after the blank line that ends a header block; one in the
  // middle of a header line is passed over.
  for (size_t at = answer.find("HTTP/1."); at != std::string::npos;
       at = answer.find("HTTP/1.", at + 1)) {
    if (at != 0 && answer.compare(at - 2, 4, "\n\r\n") != 0 &&
        answer.compare(at - 4, 4, "\r\n\r\n") != 0) {
      continue;
    }
    lines += answer.substr(at, answer.find("\r\n", at) - at) + "\n";
  }
  return lines;
}

TEST_F(TlsProcessTest, EveryRouteNeedsTheRightPassword) {
  // Kept in a variable because the log is searched for this very hash at the end.
  const std::string hash = Bcrypt("s3cret");
  ProcessRunner exporter;
  StartExporter(exporter, WriteConfigs("tls_server_config:\n  cert_file: " + Cert("server.pem") +
                                       "\n  key_file: " + Cert("server.key") +
                                       "\nhttp_server_config:\n  headers:\n"
                                       "    Strict-Transport-Security: max-age=63072000\n"
                                       "basic_auth_users:\n  alice: " +
                                       hash + "\n  bob: " + Bcrypt("other") + "\n"));
  struct Case {
    std::string login;
    int status;
  };
  // The refused rows each fail in their own way: no login, a wrong password, an empty one, an
  // unknown user with alice's password, a known user with alice's password, and another scheme.
  // All must look the same from outside, with one body and one challenge.
  const Case cases[] = {
      {"", 401},
      {"-u alice:wrong", 401},
      {"-u alice:", 401},
      {"-u mallory:s3cret", 401},
      {"-u bob:s3cret", 401},
      {"-H 'Authorization: Bearer s3cret'", 401},
      {"-u alice:s3cret", 200},
  };
  for (const char* path : {"/metrics", "/healthz", "/", "/favicon.ico"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.login);
      CurlReply reply = Curl(path, c.login);
      // A 401 still counts as success for curl, so a non-zero code here means the connection or
      // the handshake failed.
      ASSERT_EQ(reply.exit, 0);
      EXPECT_EQ(reply.status, c.status);
      // Expected on refused and served answers alike.
      EXPECT_NE(reply.headers.find("Strict-Transport-Security: max-age=63072000\r\n"),
                std::string::npos)
          << reply.headers;
      if (c.status == 401) {
        EXPECT_NE(reply.headers.find("WWW-Authenticate: Basic\r\n"), std::string::npos);
        EXPECT_EQ(reply.body, "Unauthorized\n");
      }
    }
  }
  // Plain HTTP to the TLS port: told so in the clear, and the connection closes.
  HttpClient plain(kTlsPort);
  auto told = plain.RoundTrip(RequestText("GET", "/metrics"));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status, 400);
  EXPECT_EQ(told->body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(plain.ClosedByPeer());

  Stop(exporter);
  EXPECT_TRUE(exporter.Stdout().starts_with(
      "Listening and serving unitscope on [https://127.0.0.1:19443]\n"))
      << exporter.Stdout();
  // Refusals are logged at debug level, and no secret ever is.
  const std::string log = LogText();
  // Shows that debug lines do reach this log, so the missing secrets below are not just the effect
  // of a higher log level.
  EXPECT_NE(log.find("[DEBUG]"), std::string::npos);
  for (const std::string& line :
       {std::string("[INFO]"), std::string("[WARNING]"), std::string("[ERROR]")}) {
    size_t at = log.find(line);
    while (at != std::string::npos) {
      // Looks at the rest of this one line, then searches on from its end. On a last line without
      // a newline, end is npos and the next search finds nothing, which ends the loop.
      size_t end = log.find('\n', at);
      EXPECT_EQ(log.substr(at, end - at).find("unauthorized"), std::string::npos);
      at = log.find(line, end);
    }
  }
  // The right password, its hash and the password of a refused attempt are all looked for, in the
  // log as well as in the error output.
  for (const std::string& secret : {std::string("s3cret"), hash, std::string("wrong")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(exporter.Stderr().find(secret), std::string::npos) << secret;
  }
}

TEST_F(TlsProcessTest, ClientCertificatesFollowThePolicy) {
  struct Case {
    std::string policy;
    std::string client;  // certificate name, or none
    bool served;
  };
  const std::string verify =
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + Cert("ca.pem") + "\n";
  const std::string sans = verify + "  client_allowed_sans: [scraper.example]\n";
  const std::string if_given =
      "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + Cert("ca.pem") + "\n";
  const std::string any = "  client_auth_type: RequireAnyClientCert\n";
  // The certificates differ in what they pass: "stranger" is accepted by plain verification but
  // lacks the allowed name, while "outsider" fails verification and gets in only where any
  // certificate will do. An empty list of names restricts nobody, just like no list. With
  // VerifyClientCertIfGiven, no certificate is fine but a bad one is not.
  const Case cases[] = {
      {verify, "client", true},
      {verify, "", false},
      {verify, "outsider", false},
      {verify, "stranger", true},
      {verify + "  client_allowed_sans: []\n", "stranger", true},
      {sans, "client", true},
      {sans, "stranger", false},
      {sans, "outsider", false},
      {sans, "", false},
      {if_given, "", true},
      {if_given, "client", true},
      {if_given, "outsider", false},
      {any, "outsider", true},
      {any, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " client: " + c.client);
    // Every case has its own exporter on the same port, so each must be stopped before the next
    // round.
    ProcessRunner exporter;
    StartExporter(exporter, WriteConfigs("tls_server_config:\n  cert_file: " + Cert("server.pem") +
                                         "\n  key_file: " + Cert("server.key") + "\n" + c.policy));
    CurlReply reply = Curl("/healthz", c.client.empty() ? "" : ClientCert(c.client));
    // A refusal is accepted in either form, a failed curl or a status other than 200. In TLS 1.3
    // the client can finish its side of the handshake before the server rejects the certificate,
    // so curl may notice only while reading.
    EXPECT_EQ(reply.exit == 0 && reply.status == 200, c.served)
        << "curl exit " << reply.exit << ", status " << reply.status;
    // A refused client costs nothing but its connection.
    if (!c.served) {
      EXPECT_EQ(Curl("/healthz", ClientCert("client")).status, 200);
    }
    Stop(exporter);
  }
}

TEST_F(TlsProcessTest, MinimumVersionRefusesOlderClients) {
  for (const char* minimum : {"TLS12", "TLS13"}) {
    SCOPED_TRACE(minimum);
    ProcessRunner exporter;
    StartExporter(exporter, WriteConfigs("tls_server_config:\n  cert_file: " + Cert("server.pem") +
                                         "\n  key_file: " + Cert("server.key") +
                                         "\n  min_version: " + minimum + "\n"));
    // The version becomes the command's flag and fixes both ends of the range, so a handshake
    // cannot settle on another version. Standard error is joined in because the brief report is
    // written there.
    auto handshake = [&](const char* version) {
      return Shell(std::string("openssl s_client -brief -") + version +
                   " -connect 127.0.0.1:" + std::to_string(kTlsPort) + " </dev/null 2>&1");
    };
    Command tls13 = handshake("tls1_3");
    EXPECT_EQ(tls13.exit, 0) << tls13.output;
    EXPECT_NE(tls13.output.find("Protocol version: TLSv1.3"), std::string::npos) << tls13.output;
    Command tls12 = handshake("tls1_2");
    // One line covers both rounds: TLS 1.2 must succeed with the minimum TLS12 and fail with
    // TLS13.
    EXPECT_EQ(tls12.exit == 0, std::string(minimum) == "TLS12") << tls12.output;
    Command tls11 = handshake("tls1_1");
    // Refused in both rounds; only the exit code is compared, as the message depends on which end
    // gives up.
    EXPECT_NE(tls11.exit, 0) << tls11.output;
    Stop(exporter);
  }
}

// Without cipher_suites, TLS 1.2 is served with forward-secret AEAD suites only, in the
// server's order; TLS 1.3 as the library has it.
TEST_F(TlsProcessTest, DefaultSuitesAreForwardSecretAead) {
  ProcessRunner exporter;
  // An RSA certificate, since the ECDHE-RSA suites offered below cannot be used with another kind
  // of key.
  StartExporter(exporter, WriteConfigs("tls_server_config:\n  cert_file: " + Cert("rsa.pem") +
                                       "\n  key_file: " + Cert("rsa.key") + "\n"));
  struct Case {
    std::string offered;  // the client's list, in its order
    std::string chosen;   // empty: refused
  };
  // The first three rows show which suites are served. The fourth lists ChaCha20 first and still
  // gets AES128, so the server's order wins. The refused ones lack an ephemeral key exchange
  // (AES256-GCM-SHA384), use CBC instead of an AEAD (ECDHE-RSA-AES128-SHA256), or use finite-field
  // DHE, which is not served either.
  const Case cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"AES256-GCM-SHA384", ""},
      {"AES128-GCM-SHA256", ""},
      {"ECDHE-RSA-AES128-SHA256", ""},
      {"ECDHE-RSA-AES128-SHA", ""},
      {"DHE-RSA-AES128-GCM-SHA256", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    // The version is fixed because -cipher does not affect TLS 1.3: both ends would otherwise
    // agree on that version and the list would not matter.
    Command probe = Shell("openssl s_client -brief -tls1_2 -cipher '" + c.offered +
                          "' -connect 127.0.0.1:" + std::to_string(kTlsPort) + " </dev/null 2>&1");
    if (c.chosen.empty()) {
      EXPECT_NE(probe.exit, 0) << probe.output;
    } else {
      EXPECT_EQ(probe.exit, 0) << probe.output;
      // The newline ends the name, so a suite whose name merely begins with the expected one does
      // not match.
      EXPECT_NE(probe.output.find("Ciphersuite: " + c.chosen + "\n"), std::string::npos)
          << probe.output;
    }
  }
  Command tls13 =
      Shell("openssl s_client -brief -tls1_3 -connect 127.0.0.1:" + std::to_string(kTlsPort) +
            " </dev/null 2>&1");
  EXPECT_EQ(tls13.exit, 0) << tls13.output;
  EXPECT_NE(tls13.output.find("Protocol version: TLSv1.3"), std::string::npos) << tls13.output;
  Stop(exporter);
}

// The certificate's end: warned of at start when near, and a self-metric with the exporter's
// own figures on.
TEST_F(TlsProcessTest, CertificateExpiryIsReportedAndExported) {
  const std::string hash = Bcrypt("s3cret");
  ProcessRunner exporter;
  StartExporter(exporter, WriteConfigs("tls_server_config:\n  cert_file: " + Cert("server.pem") +
                                           "\n  key_file: " + Cert("server.key") +
                                           "\nbasic_auth_users:\n  alice: " + hash + "\n",
                                       kTlsPort, "exporter_metrics: true\n"));
  CurlReply reply = Curl("/metrics", "-u alice:s3cret");
  ASSERT_EQ(reply.status, 200);
  // openssl says "notAfter=Jan  2 03:04:05 2030 GMT"; date turns it into seconds.
  Command end = Shell("date -u -d \"$(openssl x509 -noout -enddate -in '" + Cert("server.pem") +
                      "' | cut -d= -f2)\" +%s");
  ASSERT_EQ(end.exit, 0);
  const std::string seconds = end.output.substr(0, end.output.find('\n'));
  // Help, type and the start of the sample are one piece of text, so finding it proves that they
  // follow each other and that the value begins right behind it.
  const std::string help =
      "# HELP unitscope_tls_certificate_not_after_seconds When the TLS certificate the exporter "
      "serves expires, in seconds since the epoch.\n"
      "# TYPE unitscope_tls_certificate_not_after_seconds gauge\n"
      "unitscope_tls_certificate_not_after_seconds ";
  const size_t at = reply.body.find(help);
  ASSERT_NE(at, std::string::npos) << reply.body;
  const std::string sample = reply.body.substr(
      at + help.size(), reply.body.find('\n', at + help.size()) - at - help.size());
  // The sample may be written with an exponent, so it is read as a double first: 1.7e+09 becomes
  // 1700000000. Whole seconds of this size fit a double exactly.
  EXPECT_EQ(static_cast<long long>(std::stod(sample)), std::stoll(seconds)) << sample;
  Stop(exporter);
  // Read before the second exporter starts, because that one is given the same log path and would
  // add lines of its own.
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "The server certificate expires on "), 1u) << log;
  EXPECT_EQ(Count(log, ", in 2 days: renew it"), 1u) << log;

  // Without the exporter's own figures, no such metric.
  ProcessRunner plain_figures;
  StartExporter(plain_figures,
                WriteConfigs("tls_server_config:\n  cert_file: " + Cert("server.pem") +
                             "\n  key_file: " + Cert("server.key") + "\n"));
  reply = Curl("/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("unitscope_tls_certificate_not_after_seconds"), std::string::npos);
  Stop(plain_figures);
}

// A certificate renewed in place is served on a later connection without a restart; a web
// configuration that turns invalid keeps the last good one and is reported once, and once more
// for a reload signal.
TEST_F(TlsProcessTest, RenewedCertificateIsServedWithoutARestart) {
  std::filesystem::copy_file(Cert("server.pem"), Scratch("cert.pem"));
  std::filesystem::copy_file(Cert("server.key"), Scratch("cert.key"));
  // The names are relative, and the files lie in the same directory as web.yml.
  const std::string web = "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert.key\n";
  ProcessRunner exporter;
  StartExporter(exporter, WriteConfigs(web));
  const std::string first = ServedSerial();
  ASSERT_TRUE(first.starts_with("serial=")) << first;

  // As a renewal tool does it: the new files are written next to the old ones and renamed over.
  std::filesystem::copy_file(Cert("renewed.key"), Scratch("cert.key.new"));
  std::filesystem::copy_file(Cert("renewed.pem"), Scratch("cert.pem.new"));
  // A rename within one directory replaces the file in one step, so a reader gets the whole old
  // file or the whole new one. Between the two renames the new key stands beside the old
  // certificate, a pair that does not match, and the exporter has to get past that moment.
  std::filesystem::rename(Scratch("cert.key.new"), Scratch("cert.key"));
  std::filesystem::rename(Scratch("cert.pem.new"), Scratch("cert.pem"));
  const std::string renewed =
      Shell("openssl x509 -noout -serial -in '" + Cert("renewed.pem") + "'").output;
  // If the serials were equal, the loop below would end at once and prove nothing.
  ASSERT_NE(renewed, first);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Every round opens a new connection, so the new certificate can appear in any of them within 20
  // s.
  while (ServedSerial() != renewed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(ServedSerial(), renewed);

  // The added line is indented, so it belongs to tls_server_config; the rest of the file stays
  // valid.
  std::ofstream(Scratch("web.yml")) << web << "  client_auth_type: Sometimes\n";
  // Twelve rounds with a pause of 250 ms keep the bad file in place for at least 3 s, with a new
  // connection in each. The exporter may look at the file repeatedly in that time, yet the count
  // below allows a single report.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(ServedSerial(), renewed);
    std::this_thread::sleep_for(250ms);
  }
  const std::string reason = Scratch("web.yml") +
                             ": tls_server_config.client_auth_type: unknown client auth type "
                             "\"Sometimes\"";
  const std::string error = "Failed to reload web config file, keeping the previous one: " + reason;
  EXPECT_EQ(Count(LogText(), error), 1u) << LogText();

  // A reload signal tries once more and says so, and the renewed certificate stays in force.
  exporter.Signal(SIGHUP);
  // The reload signal has its own wording, different from that of the watcher, so the two reports
  // can be counted apart.
  const std::string refused = "Reloading web configuration failed, keeping the old one: " + reason;
  deadline = std::chrono::steady_clock::now() + kPatience;
  // The signal is handled at some later moment; stopping the exporter straight away could end it
  // before the attempt is logged.
  while (Count(LogText(), refused) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ServedSerial(), renewed);
  Stop(exporter);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, refused), 1u) << log;
  // The signal's attempt is reported by the watcher as well; its checks stay quiet after it.
  EXPECT_EQ(Count(log, error), 2u) << log;
}

// Every refusal of the plain server, answered the same over TLS; the exporter serves on.
TEST_F(TlsProcessTest, HostileRequestsAreAnsweredAsOverPlainHttp) {
  ProcessRunner tls;
  StartExporter(tls, WriteConfigs("tls_server_config:\n  cert_file: " + Cert("server.pem") +
                                  "\n  key_file: " + Cert("server.key") + "\n"));
  ProcessRunner plain;
  {
    // The second exporter has its own port, log and configuration file and names no web
    // configuration, so it serves plain HTTP.
    const std::string config = Scratch("plain.yml");
    std::ofstream(config) << "address: 127.0.0.1\nport: " << kPlainPort
                          << "\nlog:\n  log_path: " << Scratch("plain.log") << "\n";
    StartExporter(plain, config, kPlainPort);
  }
  const std::string close = "Connection: close\r\n";
  const std::string kib64(64 * 1024, 'a');
  const std::string mib1(1 << 20, 'a');
  // Most requests ask for the connection to be closed, so that Exchange reads to the end without
  // waiting for its timeout. "HTTP/2.0" and "garbage" do not ask and depend on the server closing
  // by itself. "body too large" only declares 2000000 bytes and sends none, so the header alone
  // must bring the refusal. "continue" sends its two bytes without waiting for the interim answer.
  const std::pair<std::string, std::string> requests[] = {
      {"plain", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + close + "\r\n"},
      {"64 KiB value",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + kib64 + "\r\n" + close + "\r\n"},
      {"64 KiB name", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + kib64 + ": 1\r\n" + close + "\r\n"},
      {"1 MiB value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + mib1 + "\r\n" + close + "\r\n"},
      {"1 MiB target", "GET /" + mib1 + " HTTP/1.1\r\nHost: x\r\n" + close + "\r\n"},
      {"body too large",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n" + close + "\r\n"},
      {"continue",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: "
       "100-continue\r\n" +
           close + "\r\nab"},
      {"HTTP/2.0", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n"},
      {"garbage", "GARBAGE\r\n\r\n"},
      {"options", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + close + "\r\n"},
  };
  // A declared body that never comes is answered 408 after 10 s: both ends wait at once.
  const std::string unfinished =
      "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab";
  // Started before the loop, so the 10 s pass while the other requests run. The lambda refers to
  // the request text; a future from std::async waits in its destructor, so the text outlives the
  // thread even if the test returns early.
  auto plain_timeout = std::async(
      std::launch::async, [&] { return StatusLines(Exchange(kPlainPort, false, unfinished)); });
  auto tls_timeout = std::async(std::launch::async,
                                [&] { return StatusLines(Exchange(kTlsPort, true, unfinished)); });
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    std::string over_plain = StatusLines(Exchange(kPlainPort, false, request));
    // Without this check two failures would compare as equal, since a failed connection has no
    // status lines either.
    ASSERT_FALSE(over_plain.empty());
    // The answer of the plain server is the expected value, so the table needs no list of status
    // codes.
    EXPECT_EQ(StatusLines(Exchange(kTlsPort, true, request)), over_plain);
  }
  EXPECT_EQ(plain_timeout.get(), "HTTP/1.1 408 Request Timeout\n");
  EXPECT_EQ(tls_timeout.get(), "HTTP/1.1 408 Request Timeout\n");
  EXPECT_EQ(Curl("/healthz").status, 200);
  Stop(tls);
  Stop(plain);
}

// Clients that connect and never finish a handshake are closed after the configured time, and
// while they wait, others are served.
TEST_F(TlsProcessTest, SlowHandshakesAreBounded) {
  ProcessRunner exporter;
  StartExporter(exporter, WriteConfigs("tls_server_config:\n  cert_file: " + Cert("server.pem") +
                                           "\n  key_file: " + Cert("server.key") + "\n",
                                       kTlsPort, "tls_handshake_timeout: 1s\n"));
  // Half of the 32 clients send three bytes and the other half nothing at all; both kinds have to
  // be closed.
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<HttpClient>(kTlsPort));
    ASSERT_TRUE(slow.back()->ok());
    // Half a record header: the start of a ClientHello that never comes.
    if (i % 2 == 0) {
      ASSERT_TRUE(slow.back()->Send(std::string("\x16\x03\x01", 3)));
    }
  }
  auto started = std::chrono::steady_clock::now();
  // Asked while the slow clients are still connected, so a server that completes one handshake at
  // a time would be held up here.
  EXPECT_EQ(Curl("/healthz").status, 200);
  // The clients are checked one after another, but their limits run at the same time. The loop
  // should take about one second; limits that ran in turn would need about 32 s and break the
  // bound below.
  for (auto& client : slow) EXPECT_TRUE(client->ClosedByPeer());
  // Closed by the handshake limit, well before the clients' own read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  Stop(exporter);
}

// Whatever keeps the web configuration from serving ends the start, with status 1 and one line
// naming the file and the field, before anything listens.
TEST_F(TlsProcessTest, StartRefusesAnUnusableWebConfig) {
  const std::string web = Scratch("web.yml");
  // A working section that many rows extend by one line, so the added line is the one thing that
  // can be refused.
  const std::string tls = "tls_server_config:\n  cert_file: " + Cert("server.pem") +
                          "\n  key_file: " + Cert("server.key") + "\n";
  struct Case {
    std::string content;  // nothing: no file
    std::string error;
  };
  const Case cases[] = {
      {"", "open " + web + ": no such file or directory"},
      {"tls_server_config:\n  cert_file: " + Cert("server.pem") +
           "\n  key_file: " + Cert("client.key") + "\n",
       web + ": tls_server_config.key_file: does not match the certificate in cert_file"},
      {"tls_server_config:\n  cert_file: " + Scratch("none.pem") +
           "\n  key_file: " + Cert("server.key") + "\n",
       web + ": tls_server_config.cert_file: open " + Scratch("none.pem") +
           ": no such file or directory"},
      {tls + "  client_auth_type: Always\n",
       web + ": tls_server_config.client_auth_type: unknown client auth type \"Always\""},
      {tls + "  min_version: TLS9\n",
       web + ": tls_server_config.min_version: unknown TLS version \"TLS9\""},
      {tls + "  cipher_suites: [TLS_NULL]\n",
       web + ": tls_server_config.cipher_suites: unknown cipher suite \"TLS_NULL\""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       web + ": tls_server_config.client_ca_file: missing: client_auth_type verifies "
             "certificates"},
      {"basic_auth_users:\n  alice: hunter2\n",
       web + ": basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      // Standard input is /dev/null here, but no passphrase is asked for on any terminal either.
      {"tls_server_config:\n  cert_file: " + Cert("server.pem") +
           "\n  key_file: " + Cert("encrypted.key") + "\n",
       web + ": tls_server_config.key_file: the private key is encrypted and no passphrase is "
             "ever asked for: give it unencrypted, readable by this service only"},
      {tls + "  min_version: TLS10\n",
       web +
           ": tls_server_config.min_version: TLS10 cannot be served: this system's OpenSSL "
           "(security level " +
           std::to_string(SecurityLevel()) +
           ") refuses TLS 1.0 and 1.1 handshakes; use TLS12 or TLS13"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       web + ": tls_server_config.cipher_suites: no suite listed can serve TLS 1.2 with this "
             "certificate's key (TLS 1.3 suites are not configurable); add one, or set "
             "min_version: TLS13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string config = WriteConfigs(c.content);
    // WriteConfigs has just created an empty web.yml. Removing it leaves the exporter's own
    // configuration naming a file that does not exist, which is the first row.
    if (c.content.empty()) std::filesystem::remove(web);
    // Started by hand, because StartExporter waits for an open port and takes an early exit as a
    // failure, while here the exit is the expected result.
    ProcessRunner exporter;
    ProcessRunner::Options options;
    options.argv = {UNITSCOPE_BUILD_DIR "/unitscope", "-c", config};
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + Scratch("no-bus")};
    ASSERT_EQ(exporter.Start(options), "");
    auto status = exporter.Wait(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    // The newline in front shows that the message has a line to itself, and matching at the end
    // shows that nothing is printed after it.
    EXPECT_TRUE(exporter.Stderr().ends_with("\nFailed to load web config file: " + c.error + "\n"))
        << exporter.Stderr();
    // The line that announces the address goes to standard output, so empty output means that this
    // point was not reached.
    EXPECT_EQ(exporter.Stdout(), "");
    // The row with a clear-text password must name the user and the field without repeating the
    // value.
    EXPECT_EQ(exporter.Stderr().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace unitscope::test
