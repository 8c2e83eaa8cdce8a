// The command line as the user meets it: the built binary, its standard output, standard error
// and exit status, and the shells and man that consume its hidden outputs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/golden.h"
#include "support/process_runner.h"
#include "support/server_private_network.h"
#include "support/text.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// Rows that get past the command line go on to listen on the fixed port: each test process
// gets a loopback of its own first.
const bool kPrivateNetwork = EnterPrivateNetwork();

// An upper limit for one process, not a delay: the waits return as soon as the process ends.
constexpr auto kPatience = 60s;
const std::string kBinary = UNITSCOPE_BUILD_DIR "/unitscope";
// Ends in a slash because file names are appended to it directly.
const std::string kGoldenDir = UNITSCOPE_TESTS_DIR "/cli/golden/";
// What the run function logs before the command line is read.
const std::string kStartLine = "level=info msg=\"unitscope version: 1.0.0\\n\"\n";
// No real exit status can be -1, as WEXITSTATUS gives 0 to 255.
constexpr int kGoesOn = -1;  // the parse succeeds and set-up goes on

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison with real output. Binary mode keeps every byte as it is.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "ba" into "baa" and stops. The searched text must not be
// empty, because an empty one is found at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Takes the raw status of wait(), not an exit code: on Linux 256 becomes "exit 1" and 15 becomes
// "signal 15".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// An expected output: the whole text, or only how it begins.
struct Expect {
  // Lets a table row give a plain literal. Going through std::string would need two user-defined
  // conversions, which the language does not chain when it copy-initialises a member.
  Expect(const char* text) : text(text) {}
  Expect(std::string text, bool whole = true) : text(std::move(text)), whole(whole) {}
  std::string text;
  bool whole = true;
};

// An empty text here would match any output; to demand no output, give "" as a whole text.
Expect Starts(std::string text) {
  return Expect(std::move(text), false);
}
Expect Golden(const std::string& name) {
  return Expect(ReadFile(kGoldenDir + name));
}

::testing::AssertionResult Matches(const std::string& what, const std::string& got,
                                   const Expect& expect) {
  bool ok = expect.whole ? got == expect.text : got.starts_with(expect.text);
  if (ok) return ::testing::AssertionSuccess();
  // The brackets make stray spaces and a missing last line end visible.
  return ::testing::AssertionFailure() << what << (expect.whole ? " is" : " starts with")
                                       << " not\n[" << expect.text << "]\nbut\n[" << got << "]";
}

struct Ended {
  std::string status;
  std::string out;
  std::string err;
};

class CommandLineProcessTest : public ::testing::Test {
 protected:
  // Prepares the files that rows refer to as {dir}/name, anew for every test.
  void SetUp() override {
    const std::string& dir = scratch_.path();
    // One argument per line. If the last line were not taken as a comment, a row using this file
    // would fail on --bogus and not on the repeated --config that it expects.
    WriteFile(dir + "/args", "--config\n" + dir + "/x.yaml\n# --bogus is a comment here\n");
    // The same arguments with Windows line ends. A carriage return left on the first line would
    // make it an unknown flag, not --config.
    WriteFile(dir + "/crlf", "--config\r\n" + dir + "/x.yaml\r\n");
    // Names itself, so that reading it ends only through the limit on nesting.
    WriteFile(dir + "/loop", "@" + dir + "/loop\n");
    WriteFile(dir + "/quiet.yaml", "log:\n  log_path: " + dir + "/unitscope.log\n");
    // Opening a FIFO for reading normally blocks until somebody writes. Nobody does here, and the
    // row that uses it expects the program to go on to its next argument.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // Started under this name, the program must begin its errors with "exporter:", which shows
    // that the name comes from how it was called.
    ASSERT_EQ(::symlink(kBinary.c_str(), (dir + "/exporter").c_str()), 0);
  }

  // The scratch directory is not the same in every run, so rows write {dir} in arguments and
  // expected texts alike, and both pass through here.
  std::string Fill(const std::string& text) const {
    return Replace(text, "{dir}", scratch_.path());
  }

  // Starts the program; set-up that gets past the command line is stopped once it has built
  // the HTTP server (or ended by itself).
  Ended Start(std::vector<std::string> args, const std::string& columns, bool goes_on,
              const std::string& program = "") {
    ProcessRunner process;
    ProcessRunner::Options options;
    // An empty program name means the built binary; any other is looked up in the scratch
    // directory.
    options.argv = {program.empty() ? kBinary : scratch_.path() + "/" + program};
    for (const std::string& arg : args) options.argv.push_back(Fill(arg));
    // Keeps the log out of the machine's /var/log once the configuration file is read.
    if (goes_on) options.argv.push_back("--config=" + scratch_.path() + "/quiet.yaml");
    // COLUMNS sets the width of the help text. The bus address names a socket that nothing here
    // creates, which keeps the program off the machine's own system bus.
    options.env = {"COLUMNS=" + columns,
                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + scratch_.path() + "/no-bus"};
    // Start() returns the reason for a failure, so an empty text means the process is running.
    EXPECT_EQ(process.Start(options), "");
    Ended run;
    if (goes_on) {
      auto deadline = std::chrono::steady_clock::now() + kPatience;
      // Wait(10ms) does two jobs: it ends the loop if the process is already gone, and otherwise
      // it is the pause between looks at the output.
      while (process.Stdout().find("Listening and serving") == std::string::npos &&
             !process.Wait(10ms) && std::chrono::steady_clock::now() < deadline) {
      }
      process.Signal(SIGTERM);
    }
    std::optional<int> status = process.Wait(kPatience);
    // A process that outlasts the patience gets a text that equals no "exit N", so a hang fails
    // the comparison in rows that check the status.
    run.status = status ? ExitText(*status) : "still running";
    run.out = process.Stdout();
    run.err = process.Stderr();
    return run;
  }

  TempDir scratch_;
};

// The rows pin down an order of stages. All arguments are read first, so "--help --bogus" is an
// error; help comes before values are converted, so "--rate_limit_size=abc --help" still prints
// it. Hidden options act while reading: "--help-man --bogus" prints the page, the reverse order
// fails. Values are then stored in the order given, and a repeat is noticed before its value is
// looked at: "=1" then "=abc" reports the repetition, "=abc" then "=1" the bad integer.
TEST_F(CommandLineProcessTest, AnswersEachCommandLine) {
  auto error = [](const std::string& reason) {
    return "unitscope: error: " + reason + ", try --help\n";
  };
  const std::string kInsecure =
      "level=warning msg=\"Insecure mode enabled, this is not recommended for production use.\"\n";
  // One command line and its outcome. Leaving out the last two members gives the 200-column help
  // and the built binary.
  struct Row {
    // Passed through Fill() first. A value that begins with a dash is not accepted as a separate
    // argument, so "--rate_limit_interval -1s" lacks its value. After "--" nothing is a flag or an
    // argument file any more. /dev/zero never ends, so only the limit of 1048576 bytes stops the
    // reading.
    std::vector<std::string> args;
    // An exit status, or kGoesOn for a line that parses. Such a run continues until it serves and
    // is then stopped from outside.
    int status;
    Expect out;
    // For kGoesOn rows this is only how the output begins, because set-up logs more after it. A
    // scrape URI that cannot be used brings two warnings and does not end the program.
    Expect err;  // after the start-up line
    std::string columns = "200";
    std::string program = "";
  } rows[] = {
      // Help, and what does and does not stop it.
      {{"--help"}, 0, "", Golden("usage_200.txt")},
      {{"-h"}, 0, "", Golden("usage_200.txt")},
      {{"-h"}, 0, "", Golden("usage_60.txt"), "60"},
      {{"-h"},
       0,
       "",
       Starts("usage: unitscope [<flags>]\n\nFlags:\n"
              "  -h, --help                    Show context-sensitive help (also try\n"
              "                                --help-long and --help-man).\n"),
       "not a number"},
      {{"--rate_limit_size=abc", "--help"}, 0, "", Golden("usage_200.txt")},
      {{"--config=a", "-c", "b", "-h"}, 0, "", Golden("usage_200.txt")},
      {{"--help", "--bogus"}, 1, "", error("unknown long flag '--bogus'")},
      {{"--bogus", "--help"}, 1, "", error("unknown long flag '--bogus'")},
      {{"--", "--help"}, 1, "", error("unexpected --help")},
      {{"--help", "--config"}, 1, "", error("expected argument for flag '--config'")},
      // Reading.
      {{"--bogus"},
       1,
       "",
       "exporter: error: unknown long flag '--bogus', try --help\n",
       "200",
       "exporter"},
      {{"--bogus=1"}, 1, "", error("unknown long flag '--bogus'")},
      {{"--no-config"}, 1, "", error("unknown long flag '--no-config'")},
      {{"--no-bogus"}, 1, "", error("unknown long flag '--no-bogus'")},
      {{"-x"}, 1, "", error("unknown short flag '-x'")},
      {{"-"}, 1, "", error("unknown short flag '-'")},
      {{"-hx"}, 1, "", error("unknown short flag '-x'")},
      {{"-h\xC3\xA9"}, 1, "", error("unknown short flag '-\xC3\xA9'")},
      {{"--config"}, 1, "", error("expected argument for flag '--config'")},
      {{"--config", "--insecure"}, 1, "", error("expected argument for flag '--config'")},
      {{"--config", "--"}, 1, "", error("expected argument for flag '--config'")},
      {{"-h", "-c"}, 1, "", error("expected argument for flag '-c'")},
      {{"-c", "-"}, 1, "", error("expected argument for flag '-c'")},
      {{"--rate_limit_interval", "-1s"},
       1,
       "",
       error("expected argument for flag '--rate_limit_interval'")},
      {{"extra"}, 1, "", error("unexpected extra")},
      {{"--insecure=false"}, 1, "", error("unexpected false")},
      {{"-c", "x", "y"}, 1, "", error("unexpected y")},
      // Argument files.
      {{"@{dir}/args", "--config=again"}, 1, "", error("flag 'config' cannot be repeated")},
      {{"@{dir}/crlf", "--config=again"}, 1, "", error("flag 'config' cannot be repeated")},
      {{"-c", "@{dir}/args"}, 1, "", error("expected argument for flag '-c'")},
      {{"--", "@{dir}/args"}, 1, "", error("unexpected @{dir}/args")},
      {{"@"}, 1, "", error("expected @ file to expand arguments from")},
      {{"@{dir}/missing"},
       1,
       "",
       error("failed to open arguments file \"{dir}/missing\": no such file or directory")},
      {{"@{dir}"}, 1, "", error("failed to read arguments from \"{dir}\": is a directory")},
      {{"@{dir}/loop"},
       1,
       "",
       error("failed to read arguments from \"{dir}/loop\": argument files nested more than 8 "
             "deep")},
      {{"@/dev/zero"},
       1,
       "",
       error("failed to read arguments from \"/dev/zero\": argument files hold more than "
             "1048576 bytes in all")},
      {{"@{dir}/fifo", "--bogus"}, 1, "", error("unknown long flag '--bogus'")},
      // Conversion and storage, in the order given.
      {{"--config", "a", "--config", "b"}, 1, "", error("flag 'config' cannot be repeated")},
      {{"--insecure", "--no-insecure"}, 1, "", error("flag 'insecure' cannot be repeated")},
      {{"--rate_limit_interval=5"}, 1, "", error("missing unit in duration \"5\"")},
      {{"--rate_limit_interval=1d"}, 1, "", error("unknown unit \"d\" in duration \"1d\"")},
      {{"--rate_limit_interval=10000000h"},
       1,
       "",
       error("duration \"10000000h\" is out of range: it must lie between "
             "-2562047h47m16.854775808s and 2562047h47m16.854775807s")},
      {{"--rate_limit_size", "abc"}, 1, "", error("invalid integer \"abc\"")},
      {{"--rate_limit_size=1e30"},
       1,
       "",
       error("integer \"1e30\" is out of range: it must lie between -9223372036854775808 and "
             "9223372036854775807")},
      {{"--rate_limit_size=abc", "--rate_limit_size=1"}, 1, "", error("invalid integer \"abc\"")},
      {{"--rate_limit_size=1", "--rate_limit_size=abc"},
       1,
       "",
       error("flag 'rate_limit_size' cannot be repeated")},
      // Hidden options act when read, before anything that comes later.
      {{"--help-man"}, 0, Starts(".TH \"UNITSCOPE\" 1 \"\" \"unitscope 1.0.0\""), ""},
      {{"--help-man", "--bogus"}, 0, Starts(".TH \"UNITSCOPE\" 1"), ""},
      {{"--bogus", "--help-man"}, 1, "", error("unknown long flag '--bogus'")},
      {{"-h", "--completion-script-bash"}, 0, Starts("# bash completion for unitscope"), ""},
      {{"--completion-script-zsh"}, 0, Starts("#compdef unitscope\n"), ""},
      {{"--help-long"},
       0,
       Starts("usage: unitscope [<flags>]\n\nPrometheus exporter for systemd: on every scrape"),
       ""},
      {{"--completion-bash", "--con"}, 0, "--config\n", ""},
      {{"--completion-bash", "--rate"}, 0, "--rate_limit_interval\n--rate_limit_size\n", ""},
      {{"--completion-bash", "--config", ""}, 0, "", ""},
      {{"--completion-bash"}, 0, "", ""},
      // Parsed: the scrape-URI check and the insecure warning, then set-up goes on.
      {{}, kGoesOn, Starts("Listening and serving"), ""},
      {{"-s", "HTTP://example.com/metrics", "--no-insecure"},
       kGoesOn,
       Starts("Listening and serving"),
       ""},
      {{"--insecure"}, kGoesOn, Starts("Listening and serving"), kInsecure},
      {{"--scrape_uri=ftp://example.com", "--insecure"},
       kGoesOn,
       Starts("Listening and serving"),
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
       "level=warning msg=\"Use default scrape uri: \"\n" +
           kInsecure},
      {{"-s127.0.0.1:9100"},
       kGoesOn,
       Starts("Listening and serving"),
       "level=warning msg=\"Invalid scrape uri: invalid URI format: parse "
       "\\\"127.0.0.1:9100\\\": invalid URI for request\"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
      {{"--scrape_uri", "/metrics"},
       kGoesOn,
       Starts("Listening and serving"),
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: \"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
  };
  for (const Row& row : rows) {
    std::string line;
    // The brackets show where each argument begins and ends, so that an empty one is visible too.
    for (const std::string& arg : row.args) line += " [" + Fill(arg) + "]";
    SCOPED_TRACE("COLUMNS=" + row.columns + line);
    Ended run = Start(row.args, row.columns, row.status == kGoesOn, row.program);
    // Filling in the directory makes a new Expect, so the whole-or-prefix choice has to be handed
    // on.
    EXPECT_TRUE(Matches("stdout", run.out, Expect(Fill(row.out.text), row.out.whole)));
    if (row.status == kGoesOn) {
      // Only this step's lines are ours to check; later steps log their own.
      std::string expected = kStartLine + Fill(row.err.text);
      EXPECT_TRUE(Matches("stderr", run.err, Starts(expected)));
      // A prefix check alone would miss a second warning further down. Each phrase must therefore
      // occur as often in the real output as in the expected one: "scrape uri" twice for the ftp
      // row, and not at all for plain --insecure.
      for (const char* ours : {"scrape uri", "Insecure mode", ": error:"}) {
        EXPECT_EQ(Count(run.err, ours), Count(expected, ours)) << ours << " in\n" << run.err;
      }
      // The exit status is not compared here, since Start() ends these runs with a signal.
      continue;
    }
    EXPECT_EQ(run.status, "exit " + std::to_string(row.status));
    EXPECT_TRUE(Matches("stderr", run.err, Expect(kStartLine + Fill(row.err.text), row.err.whole)));
  }
}

TEST_F(CommandLineProcessTest, UsageIsByteForByteTheGoldenOne) {
  for (const char* columns : {"200", "60"}) {
    Ended run = Start({"--help"}, columns, false);
    // Must stop the test on failure: substr() below throws when the output is shorter than the
    // start line.
    ASSERT_TRUE(run.err.starts_with(kStartLine)) << run.err;
    ExpectGolden(run.err.substr(kStartLine.size()),
                 kGoldenDir + "usage_" + std::string(columns) + ".txt");
  }
}

TEST_F(CommandLineProcessTest, ManRendersTheManualPageWithoutWarnings) {
  Ended page = Start({"--help-man"}, "", false);
  ASSERT_EQ(page.status, "exit 0");
  // man reads the page from a file, which its -l option takes by path.
  WriteFile(scratch_.path() + "/unitscope.1", page.out);

  ProcessRunner man;
  ProcessRunner::Options options;
  // --warnings makes man report formatting problems on standard error, which is why that stream
  // must be empty below.
  options.argv = {"/usr/bin/man", "--warnings", "-l", scratch_.path() + "/unitscope.1"};
  // The fixed width keeps line breaks the same on every machine, and cat as the pager prints the
  // page without waiting for a key.
  options.env = {"MANWIDTH=100", "MANPAGER=cat", "PAGER=cat", "LANG=C.UTF-8"};
  options.hide_systemd = false;
  ASSERT_EQ(man.Start(options), "");
  auto status = man.Wait(kPatience);
  // The status is dereferenced next, so a man that never finished has to end the test here.
  ASSERT_TRUE(status);
  EXPECT_EQ(ExitText(*status), "exit 0");
  EXPECT_EQ(man.Stderr(), "");
  std::string text = man.Stdout();
  size_t at = 0;
  // Each search starts where the one before it matched, so the parts must appear in this order and
  // not merely somewhere on the page.
  for (const char* part :
       {"NAME", "unitscope - Prometheus exporter", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
        "-h, --help", "-s, --scrape_uri=SCRAPE_URI", "--insecure",
        "-c, --config=\"/etc/vela-exporter/unitscope.yaml\"", "--rate_limit_interval=1s",
        "--rate_limit_size=100", "--use_ratelimit"}) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " (in order) in\n" << text;
    at = found;
  }
  // The shortened names cover several options at once: "--completion-script" also finds the bash
  // and zsh variants.
  for (const char* hidden : {"--help-long", "--completion-bash", "--completion-script"}) {
    // --help-long shows up once, inside the help text of --help.
    EXPECT_LE(Count(text, hidden), std::string(hidden) == "--help-long" ? 1u : 0u) << hidden;
  }
}

// Runs a shell script with the binary as $0.
Ended Shell(const std::string& shell, const std::string& script, const std::string& home) {
  ProcessRunner process;
  ProcessRunner::Options options;
  // With -c, the argument after the script becomes $0. The path thus reaches the shell as an
  // argument and needs no quoting inside the script text.
  options.argv = {shell, "-c", script, kBinary};
  // Both directories point to the scratch one, so that start-up files in the real home directory
  // do not affect the result.
  options.env = {"HOME=" + home, "ZDOTDIR=" + home, "COLUMNS=80"};
  options.hide_systemd = false;
  EXPECT_EQ(process.Start(options), "");
  auto status = process.Wait(kPatience);
  return Ended{status ? ExitText(*status) : "still running", process.Stdout(), process.Stderr()};
}

TEST_F(CommandLineProcessTest, BashCompletionScriptCompletesFromTheProgram) {
  // The script asks bash itself which function was registered: cutting "complete -o default -F
  // _unitscope_bash_complete unitscope" after "-F " and then at the next space leaves the
  // function's name. complete_words sets the variables bash would set before calling it; the
  // program and one word are two arguments, so COMP_CWORD is 1. Statuses 3 and 4 tell a script
  // that did not load from one that registered nothing.
  Ended run = Shell("/bin/bash",
                    "source <(\"$0\" --completion-script-bash) || exit 3\n"
                    "registration=$(complete -p unitscope) || exit 4\n"
                    "echo \"$registration\"\n"
                    "function=${registration#*-F }; function=${function%% *}\n"
                    "complete_words() {\n"
                    "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n"
                    "  \"$function\"\n"
                    "  printf '%s|' \"${COMPREPLY[@]}\"; echo\n"
                    "}\n"
                    "complete_words \"$0\" --con\n"
                    "complete_words \"$0\" --rate\n"
                    "complete_words \"$0\" --config ''\n"
                    "complete_words \"$0\" --insecure --no-u\n"
                    "complete_words \"$0\" ''\n",
                    scratch_.path());
  EXPECT_EQ(run.status, "exit 0") << run.err;
  // One start line only, from the run that printed the script. Any run made while completing must
  // keep its own off the user's terminal.
  EXPECT_EQ(run.err, kStartLine);
  // Each completion is followed by a bar. A bar alone means no completions, since printf applies
  // its format once even without arguments. That is the result for the value of --config, where
  // "-o default" lets bash fall back to file names.
  EXPECT_EQ(run.out,
            "complete -o default -F _unitscope_bash_complete unitscope\n"
            "--config|\n"
            "--rate_limit_interval|--rate_limit_size|\n"
            "|\n"
            "--no-use_ratelimit|\n"
            "|\n");
}

TEST_F(CommandLineProcessTest, ZshCompletionScriptLoadsAndCompletes) {
  // compadd and _files only work inside a completion widget: stand-ins print what they get.
  const std::string stand_ins =
      "compadd() { [[ $1 == -- ]] && shift; print -r -- \"offered: $*\" }\n"
      "_files() { print -r -- files }\n";
  // zsh counts array elements from 1, so CURRENT is 2 for the first word after the program, where
  // bash has COMP_CWORD at 1.
  const std::string drive =
      "source <(\"$0\" --completion-script-zsh) || exit 3\n"
      "words=(\"$0\" --con); CURRENT=2; _unitscope\n"
      "words=(\"$0\" --config ''); CURRENT=3; _unitscope\n"
      "words=(\"$0\" --no-i); CURRENT=2; _unitscope\n";
  // One line for each of the three calls. The middle one completes the value of --config and so
  // goes to file names.
  const std::string completed = "offered: --config\nfiles\noffered: --no-insecure\n";

  // Sourced where the completion system is already up, as in most set-ups (a stand-in compdef
  // spares the seconds compinit takes here).
  Ended initialised =
      Shell("/usr/bin/zsh", "compdef() { print -r -- \"compdef $*\" }\n" + stand_ins + drive,
            scratch_.path());
  EXPECT_EQ(initialised.status, "exit 0") << initialised.err;
  EXPECT_EQ(initialised.err, kStartLine);
  // The compdef line comes first because the script registers its function while it is being
  // sourced, before any completion is asked for.
  EXPECT_EQ(initialised.out, "compdef _unitscope unitscope\n" + completed);

  // Sourced in a bare shell: the script brings the completion system up itself.
  Ended bare =
      Shell("/usr/bin/zsh", stand_ins + drive + "print -r -- \"registered: $_comps[unitscope]\"\n",
            scratch_.path());
  EXPECT_EQ(bare.status, "exit 0") << bare.err;
  EXPECT_EQ(bare.err, kStartLine);
  EXPECT_EQ(bare.out, completed + "registered: _unitscope\n");
}

}  // namespace
}  // namespace unitscope::test
