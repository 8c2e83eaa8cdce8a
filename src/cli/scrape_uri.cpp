/*
 * Decides whether a scrape URI is acceptable and falls back to the default when it is not. The
 * text passes through ValidateURI to a parser that splits off scheme, query and authority in turn,
 * then checks user information, host, port and escapes with helpers that return the first error
 * found. Nothing is decoded or rewritten; only the lower-cased scheme comes back, and the caller
 * compares it with http and https. CheckParsedOptions applies the result to the options in place.
 */
#include "cli/scrape_uri.h"

#include <string>

#include "common/go_text.h"
#include "logging/logger.h"

namespace unitscope::cli {
namespace {

// Where a percent escape appears: hosts may escape only bytes outside ASCII, zones anything a
// host could hold, paths and user information anything.
enum class Part { kHost, kZone, kOther };

bool IsAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that IsHex accepts; "F" gives 15, and anything else a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether an ASCII byte has no place in a host written out (":" and brackets are allowed
// because the port and IPv6 literals are part of it).
bool NotInHost(unsigned char c) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return !IsAlphanumeric(static_cast<char>(c)) &&
         kAllowed.find(static_cast<char>(c)) == kAllowed.npos;
}

Status CheckEscapes(std::string_view text, Part part) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // An escape cut short by the end of the text fails here before its digits are read; substr
      // clamps, so the message shows just what is left, such as "%4".
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return Error{"invalid URL escape " + GoQuote(text.substr(i, 3))};
      }
      std::string_view escape = text.substr(i, 3);
      int value = HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]);
      // In a host "%C3" (195) passes and "%41" (65) is refused; "%25" is let through.
      if (part == Part::kHost && value < 0x80 && escape != "%25") {
        return Error{"invalid URL escape " + GoQuote(escape)};
      }
      // In a zone "%41" and "%20" pass, while "%2F" is refused because a slash has no place in a
      // host.
      if (part == Part::kZone && escape != "%25" && value != ' ' && value < 0x80 &&
          NotInHost(static_cast<unsigned char>(value))) {
        return Error{"invalid URL escape " + GoQuote(escape)};
      }
      i += 3;
      continue;
    }
    if (part != Part::kOther && c < 0x80 && NotInHost(c)) {
      return Error{"invalid character " + GoQuote(text.substr(i, 1)) + " in host name"};
    }
    ++i;
  }
  return {};
}

// "" or ":" and digits.
bool IsOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status CheckHost(std::string_view host) {
  if (host.starts_with('[')) {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // last bracket.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    std::string_view port = host.substr(close + 1);
    if (!IsOptionalPort(port)) {
      return Error{"invalid port " + GoQuote(port) + " after host"};
    }
    // For "[fe80::1%25eth0]:80" the three checks cover "[fe80::1", "%25eth0" and "]:80"; only the
    // middle one gets the looser zone rules.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (Status ok = CheckEscapes(host.substr(0, zone), Part::kHost); !ok) return ok;
      if (Status ok = CheckEscapes(host.substr(zone, close - zone), Part::kZone); !ok) return ok;
      return CheckEscapes(host.substr(close), Part::kHost);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!IsOptionalPort(port)) {
      return Error{"invalid port " + GoQuote(port) + " after host"};
    }
  }
  return CheckEscapes(host, Part::kHost);
}

Status CheckAuthority(std::string_view authority) {
  // The last "@" ends the user information, so in "a@b@host" the user part is "a@b" and the host
  // is "host".
  size_t at = authority.rfind('@');
  if (Status ok = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
      !ok) {
    return ok;
  }
  if (at == std::string_view::npos) return {};
  std::string_view user = authority.substr(0, at);
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : user) {
    if (!IsAlphanumeric(c) && kAllowed.find(c) == kAllowed.npos) return Error{"invalid userinfo"};
  }
  return CheckEscapes(user, Part::kOther);
}

// The scheme, lower-cased, of a request target; an error for anything else.
Result<std::string> RequestTargetScheme(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error{"invalid control character in URL"};
    }
  }
  if (text.empty()) return Error{"empty url"};
  // The empty scheme returned here makes ValidateURI refuse the text as unsupported.
  if (text == "*") return std::string();

  std::string scheme;
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme"};
      scheme = std::string(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  // The query goes first, so a slash inside it cannot be taken for the end of the authority; its
  // escapes are not checked.
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return scheme;  // opaque, as in mailto:someone
    return Error{"invalid URI for request"};
  }
  // Without a scheme, a leading "//" is read as part of the path, not as an authority.
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (Status ok = CheckAuthority(authority.substr(0, slash)); !ok) return ok.error();
  }
  if (Status ok = CheckEscapes(rest, Part::kOther); !ok) return ok.error();
  return scheme;
}

}  // namespace

Status ValidateURI(std::string_view text) {
  Result<std::string> scheme = RequestTargetScheme(text);
  if (!scheme) {
    return Error{"invalid URI format: parse " + GoQuote(text) + ": " + scheme.error().text};
  }
  // An absolute path such as "/metrics" parses well but has an empty scheme, so it ends in the
  // error below.
  if (*scheme == "http" || *scheme == "https") return {};
  return Error{"unsupported scheme: " + *scheme};
}

void CheckParsedOptions(Options& options) {
  // Empty means no URI was given, which is valid here and must not be logged as a mistake.
  if (!options.scrape_uri.empty()) {
    if (Status valid = ValidateURI(options.scrape_uri); !valid) {
      logging::Logf(logging::Level::kWarning, "Invalid scrape uri: {}", valid.error().text);
      // Taken from a fresh Options, so the default stays defined in one place.
      options.scrape_uri = Options{}.scrape_uri;
      logging::Logf(logging::Level::kWarning, "Use default scrape uri: {}", options.scrape_uri);
    }
  }
  if (options.insecure) {
    logging::Log(logging::Level::kWarning,
                 "Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace unitscope::cli
