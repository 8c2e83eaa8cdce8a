/*
 * Chooses the format and the compression of an answer from the request's Accept and
 * Accept-Encoding headers, and writes the Content-Type that goes with the format. NegotiateFormat
 * takes the ranges from ParseAccept, best first, and stops at the first one it can serve;
 * NegotiateEncoding weighs its two offers against the entries from ParseAcceptEncoding. Both
 * parsers cut the header with Split and Trim and drop an entry they cannot use, so a malformed
 * header still leads to an answer. Nothing is kept between calls.
 */
#include "metrics/exposition_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <vector>

namespace unitscope::metrics {
namespace {

constexpr std::string_view kBlanks = " \t";

// The result is a view into `text`; a text of blanks alone gives an empty view.
std::string_view Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

// Returns at least one part, which is why callers may use element 0 unchecked: "" gives one empty
// part and "a,,b" gives three, the middle one empty.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t pos = text.find(separator);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A quality value: anything unreadable counts as 0; a number outside [0, 1] makes the whole
// entry invalid (nothing), rather than being bent into range.
std::optional<double> ParseQuality(std::string_view text) {
  text = Trim(text);
  double q = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  // from_chars accepts "nan" as a number, hence the separate test. "abc", "0.5x" and an empty
  // value give 0 here, while "1.5" and "inf" go on to the range check and drop the entry.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(q)) return 0;
  if (q < 0 || q > 1) return std::nullopt;
  return q;
}

struct MediaRange {
  std::string type;
  std::string subtype;
  double q = 1;
  std::map<std::string, std::string> params;
};

// Media types and parameter names compare without regard to case; parameter values as sent.
std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (std::string_view part : Split(header, ',')) {
    std::vector<std::string_view> fields = Split(Trim(part), ';');
    std::vector<std::string_view> type = Split(fields[0], '/');
    MediaRange range;
    range.type = Lower(Trim(type[0]));
    if (type.size() == 1 && range.type == "*") {
      range.subtype = range.type;  // also "*"
    } else if (type.size() == 2) {
      range.subtype = Lower(Trim(type[1]));
    } else {
      continue;
    }
    bool valid = true;
    for (size_t i = 1; i < fields.size(); ++i) {
      size_t eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = Lower(Trim(fields[i].substr(0, eq)));
      std::string_view value = Trim(fields[i].substr(eq + 1));
      if (name == "q") {
        std::optional<double> q = ParseQuality(value);
        // With several q parameters the last one sets the quality, but one that is out of range is
        // enough to drop the entry.
        valid = valid && q.has_value();
        range.q = q.value_or(0);
      } else {
        range.params[name] = std::string(value);
      }
    }
    if (valid) ranges.push_back(std::move(range));
  }
  // Highest quality first; on equal quality a specific type before a wildcard.
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    int a_wild = (a.type == "*") + (a.subtype == "*");
    int b_wild = (b.type == "*") + (b.subtype == "*");
    return a_wild < b_wild;
  });
  return ranges;
}

// An absent parameter and an empty one look the same to the caller. The view points into `range`
// and is good only as long as that lives.
std::string_view Param(const MediaRange& range, const std::string& name) {
  auto it = range.params.find(name);
  return it == range.params.end() ? std::string_view{} : std::string_view(it->second);
}

struct Coding {
  std::string name;
  double q = 1;
};

// Accept-Encoding entries; an entry whose quality cannot be read is skipped.
std::vector<Coding> ParseAcceptEncoding(std::string_view header) {
  std::vector<Coding> codings;
  for (std::string_view part : Split(header, ',')) {
    std::vector<std::string_view> fields = Split(part, ';');
    Coding coding{Lower(Trim(fields[0]))};
    // Empty entries arise from stray commas, as in "gzip,,".
    if (coding.name.empty()) continue;
    bool valid = true;
    for (size_t i = 1; i < fields.size(); ++i) {
      size_t eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      if (Lower(Trim(fields[i].substr(0, eq))) != "q") continue;
      std::string_view value = Trim(fields[i].substr(eq + 1));
      double q = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // The order matters: from_chars fails on an empty value, so value.front() is reached only
      // when there is a character. The last test turns away "-0", which passes q >= 0.
      valid = valid && ec == std::errc() && end == value.data() + value.size() &&
              std::isfinite(q) && q >= 0 && value.front() != '-';
      // Qualities above 1 are capped here, "1.5" becoming 1, whereas ParseQuality rejects them.
      coding.q = std::min(q, 1.0);
    }
    if (valid) codings.push_back(std::move(coding));
  }
  return codings;
}

}  // namespace

std::string ExpositionFormat::ContentType() const {
  std::string out;
  switch (type) {
    case FormatType::kText:
      out = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case FormatType::kProtoDelimited:
      out =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=delimited";
      break;
    case FormatType::kProtoText:
      out =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=text";
      break;
    case FormatType::kProtoCompactText:
      out =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=compact-text";
      break;
  }
  out += "; escaping=";
  out += escaping;
  return out;
}

ExpositionFormat NegotiateFormat(std::optional<std::string_view> accept) {
  ExpositionFormat format;
  if (!accept) return format;
  for (const MediaRange& range : ParseAccept(*accept)) {
    std::string_view escaping = Param(range, "escaping");
    // Names other than these four are ignored. The escaping is taken before the type is looked at,
    // and it stays set when a later range or the final fallback decides the type.
    if (escaping == "allow-utf-8" || escaping == "underscores" || escaping == "dots" ||
        escaping == "values") {
      format.escaping = std::string(escaping);
    }
    if (range.type == "application" && range.subtype == "vnd.google.protobuf" &&
        Param(range, "proto") == "io.prometheus.client.MetricFamily") {
      std::string_view encoding = Param(range, "encoding");
      // An encoding that matches none of the three leaves the loop running, so a less preferred
      // range can still be served.
      if (encoding == "delimited") {
        format.type = FormatType::kProtoDelimited;
        return format;
      }
      if (encoding == "text") {
        format.type = FormatType::kProtoText;
        return format;
      }
      if (encoding == "compact-text") {
        format.type = FormatType::kProtoCompactText;
        return format;
      }
    }
    if (range.type == "text" && range.subtype == "plain") {
      std::string_view version = Param(range, "version");
      // A missing version is accepted as 0.0.4; another version moves on to the next range.
      // Wildcard ranges match neither branch and end in the text fallback below.
      if (version.empty() || version == "0.0.4") {
        format.type = FormatType::kText;
        return format;
      }
    }
  }
  format.type = FormatType::kText;
  return format;
}

ContentEncoding NegotiateEncoding(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return ContentEncoding::kIdentity;
  std::vector<Coding> codings = ParseAcceptEncoding(*accept_encoding);
  // Offers in order of preference: on equal quality the earlier one wins.
  constexpr std::array<std::pair<std::string_view, ContentEncoding>, 2> kOffers = {
      {{"identity", ContentEncoding::kIdentity}, {"gzip", ContentEncoding::kGzip}}};
  ContentEncoding best = ContentEncoding::kIdentity;
  // Starts below 0 so that an entry with quality 0 still registers and can be told from no match
  // at all.
  double best_q = -1;
  for (const auto& [name, encoding] : kOffers) {
    for (const Coding& coding : codings) {
      // The comparison is strict, so a tie stays with the earlier offer. "gzip" alone gives gzip,
      // "gzip, identity" gives identity at 1 to 1, and "gzip, *;q=0.5" gives gzip, as identity
      // gets only 0.5 through the wildcard.
      if (coding.q > best_q && (coding.name == "*" || coding.name == name)) {
        best_q = coding.q;
        best = encoding;
      }
    }
  }
  // For "gzip;q=0" the loop leaves `best` at gzip with quality 0, which means refused, so identity
  // is returned instead.
  if (best_q == 0) return ContentEncoding::kIdentity;
  return best;
}

}  // namespace unitscope::metrics
