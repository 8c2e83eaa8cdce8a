/*
 * Turns the command line into Options, or into an Exit that holds a status and the texts to print.
 * Parse takes arguments one at a time from an ArgumentQueue, which replaces "@file" by the file's
 * lines when it reaches the front. A first pass just records the options; a second refuses repeats
 * and converts values. A request for help therefore wins over a bad value or a repeated option,
 * but not over an unknown one. Nothing is printed until CarryOut writes an Exit's texts and ends
 * the process.
 */
#include "cli/command_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <set>

#include "cli/completion.h"
#include "cli/help.h"
#include "cli/option_table.h"
#include "common/duration.h"
#include "common/fast_exit.h"
#include "common/go_text.h"
#include "common/unique_fd.h"

namespace unitscope::cli {
namespace {

constexpr std::string_view kDefaultProgram = "unitscope";
// Argument files may name further argument files; these bound what a loop of them can cost.
constexpr int kMaxFileDepth = 8;
// 1048576 bytes, counted over all files of one command line together, not for each.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

struct Arg {
  std::string text;
  int depth = 0;       // how many argument files deep it was read from
  bool plain = false;  // the value split off "--switch=value": never an option
};

// One option as read, before its value is converted.
struct Given {
  const Flag* option;
  std::string written;  // "--config", "-c": for messages
  std::string value;
  bool on = true;
};

std::string SystemReason(int error_number) {
  std::string reason = std::strerror(error_number);
  // Fits the reason into the middle of a sentence: "No such file or directory" becomes "no such
  // file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

// The arguments still to read, with argument files expanded in place as they come up.
class ArgumentQueue {
 public:
  explicit ArgumentQueue(const std::vector<std::string>& args) {
    for (const std::string& arg : args) args_.push_back(Arg{arg});
  }

  bool empty() const { return args_.empty(); }
  const Arg& front() const { return args_.front(); }
  // Like front(), needs a queue that is not empty; callers ask empty() first.
  Arg Take() {
    Arg arg = std::move(args_.front());
    args_.pop_front();
    return arg;
  }
  void PushFront(Arg arg) { args_.push_front(std::move(arg)); }

  // After "--": no option, no argument file.
  bool options_ended = false;

  // Replaces "@file" at the front by the file's lines until the front is something else.
  Status ExpandFront() {
    // Repeats because a file's first line may name another file, and an empty file uncovers the
    // next argument, which may be one too.
    while (!options_ended && !args_.empty() && !args_.front().plain &&
           args_.front().text.starts_with('@')) {
      Arg file = Take();
      std::string name = file.text.substr(1);
      Result<std::vector<std::string>> lines = ReadFile(name, file.depth);
      if (!lines) return lines.error();
      // Pushed in reverse so that the first line ends up in front: lines a and b before a waiting
      // c are read as a, b, c.
      for (auto line = lines->rbegin(); line != lines->rend(); ++line) {
        args_.push_front(Arg{std::move(*line), file.depth + 1});
      }
    }
    return {};
  }

  std::vector<std::string> RemainingTexts() const {
    std::vector<std::string> texts;
    for (const Arg& arg : args_) texts.push_back(arg.text);
    return texts;
  }

 private:
  Result<std::vector<std::string>> ReadFile(const std::string& name, int depth) {
    if (name.empty()) return Error{"expected @ file to expand arguments from"};
    const std::string quoted = GoQuote(name);
    // An argument typed on the command line has depth 0, so depths 0 to 7 are read. A file whose
    // first line names itself is read eight times and refused at the ninth.
    if (depth >= kMaxFileDepth) {
      return Error{"failed to read arguments from " + quoted +
                   ": argument files nested more than " + std::to_string(kMaxFileDepth) + " deep"};
    }
    // Non-blocking open: a FIFO without a writer must not hold the start-up.
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.is_open()) {
      return Error{"failed to open arguments file " + quoted + ": " + SystemReason(errno)};
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    // Only the open had to be non-blocking; with the flag left on, a pipe whose writer is slow
    // would fail with EAGAIN instead of waiting for data.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    std::string content;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error{"failed to read arguments from " + quoted + ": " + SystemReason(errno)};
      }
      if (n == 0) break;
      bytes_read_ += static_cast<size_t>(n);
      // Checked before the bytes are kept, so that an endless source such as a device is cut off
      // too.
      if (bytes_read_ > kMaxFileBytes) {
        return Error{"failed to read arguments from " + quoted +
                     ": argument files hold more than " + std::to_string(kMaxFileBytes) +
                     " bytes in all"};
      }
      content.append(buffer, static_cast<size_t>(n));
    }

    std::vector<std::string> lines;
    size_t at = 0;
    // A final line break adds no empty line: "a\nb\n" gives a and b. An empty line in between is
    // kept as an empty argument.
    while (at < content.size()) {
      size_t end = content.find('\n', at);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with('#')) continue;
      lines.push_back(std::move(line));
    }
    return lines;
  }

  std::deque<Arg> args_;
  size_t bytes_read_ = 0;
};

// The value of an option written without "=value": the next argument, if that is plain.
std::optional<std::string> TakeValue(ArgumentQueue& queue, Status& status) {
  // The value may itself come from an argument file, so that is expanded first. An empty result
  // means a missing value if `status` is good and an unreadable file if not; the caller has to
  // look at `status` first.
  status = queue.ExpandFront();
  if (!status || queue.empty()) return std::nullopt;
  const Arg& next = queue.front();
  // An argument that starts with '-' is left in place, so a negative number has to be attached, as
  // in "--name=-5".
  if (!queue.options_ended && !next.plain && next.text.starts_with('-')) return std::nullopt;
  return queue.Take().text;
}

// The length of the UTF-8 character that begins at `text`, within `text`.
size_t CharacterLength(std::string_view text) {
  // The lead byte gives the expected length, as 0xC3 gives 2, and counting stops at the first byte
  // that does not continue the character. A broken sequence thus yields at least 1 and no more
  // than `text` holds. `text` must not be empty.
  auto lead = static_cast<unsigned char>(text.front());
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t valid = 1;
  while (valid < length && valid < text.size() &&
         (static_cast<unsigned char>(text[valid]) & 0xC0) == 0x80) {
    ++valid;
  }
  return valid;
}

Exit ErrorExit(std::string_view program, std::string_view reason) {
  return Exit{1, "", std::string(program) + ": error: " + std::string(reason) + ", try --help\n"};
}

// The output of a hidden option.
Exit HiddenExit(const Flag& option, std::string_view program, const Environment& environment,
                const ArgumentQueue& rest) {
  std::string out;
  switch (option.action) {
    case Action::kHelpLong:
      out = LongHelp(program, OutputWidth(environment.columns, environment.stdout_terminal_width));
      break;
    case Action::kHelpMan:
      out = ManPage(program, environment.version);
      break;
    case Action::kCompletionBash:
      // What is still unread in the queue are the words to complete, taken as they stand: an
      // "@file" among them is not expanded.
      for (const std::string& candidate : Complete(rest.RemainingTexts())) out += candidate + "\n";
      break;
    case Action::kCompletionScriptBash:
      out = BashCompletionScript(program);
      break;
    case Action::kCompletionScriptZsh:
      out = ZshCompletionScript(program);
      break;
    case Action::kNone:
    case Action::kHelp:
      break;
  }
  return Exit{0, out, ""};
}

Status Store(Options& options, const Given& given) {
  // The type of the member pointer in the option's entry picks the conversion: a string is kept as
  // written, a duration or an integer is parsed and may fail. An option without a member stores
  // nothing.
  return std::visit(
      [&](auto field) -> Status {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<Field, bool Options::*>) {
          options.*field = given.on;
          return {};
        } else if constexpr (std::is_same_v<Field, std::string Options::*>) {
          options.*field = given.value;
          return {};
        } else if constexpr (std::is_same_v<Field, std::chrono::nanoseconds Options::*>) {
          Result<std::chrono::nanoseconds> duration = ParseDuration(given.value);
          if (!duration) return duration.error();
          options.*field = *duration;
          return {};
        } else {
          Result<int64_t> number = ParseInteger(given.value);
          if (!number) return number.error();
          options.*field = *number;
          return {};
        }
      },
      given.option->field);
}

ParseOutcome Parse(const std::vector<std::string>& argv, const Environment& environment) {
  const std::string program = ProgramName(argv);
  std::vector<std::string> args;
  // With an empty argv, begin() + 1 would be past the end.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  ArgumentQueue queue(args);
  std::vector<Given> given;
  bool help = false;

  for (;;) {
    // Expanded before asking for the end, because an empty argument file may leave nothing to
    // read.
    if (Status expanded = queue.ExpandFront(); !expanded) {
      return ErrorExit(program, expanded.error().text);
    }
    if (queue.empty()) break;
    Arg arg = queue.Take();
    if (!queue.options_ended && !arg.plain && arg.text == "--") {
      queue.options_ended = true;
      continue;
    }
    // There are no positional arguments, so whatever follows "--" is refused, and so is a value
    // split off a switch.
    if (queue.options_ended || arg.plain || !arg.text.starts_with('-')) {
      return ErrorExit(program, "unexpected " + arg.text);
    }

    Given read{};
    // Unset and empty differ: "--name=" gives an empty value, while "--name" takes the next
    // argument.
    std::optional<std::string> value;
    if (arg.text.starts_with("--")) {
      std::string_view body = std::string_view(arg.text).substr(2);
      size_t equals = body.find('=');
      std::string name(body.substr(0, equals));
      if (equals != std::string_view::npos) value = std::string(body.substr(equals + 1));
      read.option = FindLong(name);
      // The full name is tried first, so an option whose own name begins with "no-" wins over a
      // negation. Only switches can be negated.
      if (read.option == nullptr && name.starts_with("no-")) {
        const Flag* negated = FindLong(std::string_view(name).substr(3));
        if (negated != nullptr && negated->kind == Kind::kSwitch) {
          read.option = negated;
          read.on = false;
        }
      }
      read.written = "--" + name;
      if (read.option == nullptr) {
        return ErrorExit(program, "unknown long flag '" + read.written + "'");
      }
      // A switch takes no value: what follows "=" is read as the next argument.
      if (!read.option->TakesValue() && value) {
        // "--switch=x" thus ends in "unexpected x", unless the switch is a hidden option that
        // exits first. Marked plain, the piece is not read as an option or a file, even if it
        // begins with '-' or '@'.
        queue.PushFront(Arg{std::move(*value), arg.depth, true});
        value.reset();
      }
    } else {
      std::string_view body = std::string_view(arg.text).substr(1);
      if (body.empty()) return ErrorExit(program, "unknown short flag '-'");
      size_t length = CharacterLength(body);
      read.written = "-" + std::string(body.substr(0, length));
      read.option = FindShort(body.substr(0, length));
      if (read.option == nullptr) {
        return ErrorExit(program, "unknown short flag '" + read.written + "'");
      }
      std::string_view rest = body.substr(length);
      if (read.option->TakesValue()) {
        // "-cfile" gives the value "file"; in "-c=file" the "=" belongs to the value.
        if (!rest.empty()) value = std::string(rest);
      } else if (!rest.empty()) {
        // Switches can be written together: "-ab" is read as "-a" and "-b" goes back to the front.
        // It keeps its depth, so nesting is still counted.
        queue.PushFront(Arg{"-" + std::string(rest), arg.depth});
      }
    }

    if (read.option->TakesValue()) {
      if (!value) {
        Status status;
        value = TakeValue(queue, status);
        if (!status) return ErrorExit(program, status.error().text);
        if (!value) return ErrorExit(program, "expected argument for flag '" + read.written + "'");
      }
      read.value = std::move(*value);
    }

    // Acts at once, so mistakes further right are not reported. The negated form does not trigger
    // it.
    if (read.on && read.option->hidden) {
      return HiddenExit(*read.option, program, environment, queue);
    }
    if (read.on && read.option->action == Action::kHelp) help = true;
    given.push_back(std::move(read));
  }

  if (help) {
    // The usage text goes to standard error with status 0, so the width is that terminal's, not
    // standard output's.
    return Exit{
        0, "", Usage(program, OutputWidth(environment.columns, environment.stderr_terminal_width))};
  }

  Options options;
  std::set<const Flag*> stored;
  for (const Given& read : given) {
    // Options are told apart by their table entry, so "--name" and "--no-name" together count as a
    // repeat.
    if (!stored.insert(read.option).second) {
      return ErrorExit(program, "flag '" + std::string(read.option->name) + "' cannot be repeated");
    }
    if (Status status = Store(options, read); !status) {
      return ErrorExit(program, status.error().text);
    }
  }
  return options;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    // write may take just a part, for example into a pipe; the next round sends the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<int> TerminalWidth(int fd) {
  winsize size{};
  // The call fails when the descriptor is no terminal, and a width of 0 means the terminal does
  // not know its size. Both count as unknown.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

// Where the whole decimal number `text` lies: true when its magnitude is below one. Only asked
// about numbers that a double cannot hold, to tell underflow from overflow.
bool BelowOne(std::string_view text) {
  // Adds the position of the first nonzero digit to the written exponent; a negative sum means
  // below one. "12e400" gives 1 + 400, so not below; "0.001e-400" gives -3 - 400, so below.
  size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  long order = 0;  // decimal exponent of the leading digit, before the written exponent
  size_t whole = 0;
  bool seen_digit = false;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Leading zeros do not count: "007" has one digit that matters, so `order` is 0.
    if (text[at] != '0' || seen_digit) {
      seen_digit = true;
      ++whole;
    }
    ++at;
  }
  if (whole > 0) {
    order = static_cast<long>(whole) - 1;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    long zeros = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (whole == 0 && !seen_digit) {
        if (text[at] == '0') {
          ++zeros;
        } else {
          seen_digit = true;
          // In "0.05" one zero comes before the 5, so `order` is -2, as in 5e-2.
          order = -(zeros + 1);
        }
      }
      ++at;
    }
  }
  long exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    for (; at < text.size(); ++at) {
      // Capped so that a very long exponent cannot overflow: the largest step, ten times the cap
      // plus nine, fits a 64-bit long.
      exponent = std::min(exponent * 10 + (text[at] - '0'), 1'000'000'000L);
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent < 0;
}

}  // namespace

Environment Environment::OfProcess(std::string version) {
  Environment environment;
  environment.version = std::move(version);
  // An unset COLUMNS leaves the field as it was made; the value is kept as text and not checked
  // here.
  if (const char* columns = std::getenv("COLUMNS")) environment.columns = columns;
  environment.stderr_terminal_width = TerminalWidth(STDERR_FILENO);
  environment.stdout_terminal_width = TerminalWidth(STDOUT_FILENO);
  return environment;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& argv,
                              const Environment& environment) {
  // A failure thrown during parsing, such as running out of memory, becomes an ordinary error exit
  // instead of ending the process.
  try {
    return Parse(argv, environment);
  } catch (const std::exception& failure) {
    return ErrorExit(ProgramName(argv), failure.what());
  }
}

void CarryOut(const Exit& exit) {
  // Written straight to the descriptors, so no stdio buffer still holds text when the process
  // ends.
  WriteAll(STDOUT_FILENO, exit.standard_output);
  WriteAll(STDERR_FILENO, exit.standard_error);
  FastExit(exit.status);
}

// The last part of the path: "/usr/bin/unitscope" and "bin/unitscope//" both give "unitscope". A
// lone "/" stays as it is, and an empty argv or name gives the default.
std::string ProgramName(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string(kDefaultProgram);
  std::string_view path = argv.front();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
  if (path.empty()) return std::string(kDefaultProgram);
  return std::string(path);
}

Result<int64_t> ParseInteger(std::string_view text) {
  const std::string quoted = GoQuote(text);
  const Error invalid{"invalid integer " + quoted};
  const Error out_of_range{"integer " + quoted +
                           " is out of range: it must lie between -9223372036854775808 and "
                           "9223372036854775807"};
  std::string_view number = text;
  // from_chars takes no leading '+', so it is removed here; "+-5" has to be refused by hand, since
  // the remaining "-5" would parse.
  if (number.starts_with('+')) {
    number.remove_prefix(1);
    if (number.starts_with('-')) return invalid;
  }
  const char* begin = number.data();
  const char* end = number.data() + number.size();
  if (number.empty()) return invalid;

  // Whole numbers exactly: a double cannot hold every one near the ends of the range.
  int64_t whole = 0;
  auto [whole_end, whole_error] = std::from_chars(begin, end, whole);
  // With the whole text read, the answer is settled, out of range included. "1e3" and "2.5" stop
  // early, at the 'e' and the '.', and are read as a double below, giving 1000 and 2.
  if (whole_end == end) {
    if (whole_error == std::errc()) return whole;
    if (whole_error == std::errc::result_out_of_range) return out_of_range;
  }

  double value = 0;
  auto [value_end, value_error] = std::from_chars(begin, end, value, std::chars_format::general);
  if (value_end != end ||
      (value_error != std::errc() && value_error != std::errc::result_out_of_range)) {
    return invalid;
  }
  // from_chars reports too large and too small alike: "1e-400" becomes 0, while "1e400" is out of
  // range.
  if (value_error == std::errc::result_out_of_range) {
    if (BelowOne(number)) return int64_t{0};
    return out_of_range;
  }
  // from_chars also reads "nan" and "inf"; an infinity is caught by the range check below.
  if (std::isnan(value)) return invalid;
  // Cuts towards zero: 2.9 becomes 2 and -2.9 becomes -2.
  double cut = std::trunc(value);
  // 2^63 is exactly representable; everything in [-2^63, 2^63) converts without overflow.
  if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return out_of_range;
  return static_cast<int64_t>(cut);
}

}  // namespace unitscope::cli
