#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace unitscope::http {

// Lexical clean-up of a request path as Go's ServeMux does it: rooted, "//" collapsed, "." and
// ".." resolved, a trailing slash kept.
std::string CleanPath(std::string_view path);

// Percent-decodes a path ("+" stays "+"); a malformed escape is an error.
Result<std::string> UnescapePath(std::string_view path);

// Percent-encodes a decoded path for a Location header.
std::string EscapePath(std::string_view path);

// Escapes the characters that are special in HTML text and attributes.
std::string HtmlEscape(std::string_view text);

}  // namespace unitscope::http
