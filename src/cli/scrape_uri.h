#pragma once

#include <string_view>

#include "cli/options.h"
#include "common/result.h"

namespace unitscope::cli {

// Whether `text` is an acceptable scrape URI: read as the target of an HTTP request (an
// absolute URI with a scheme, or an absolute path), its scheme must be http or https.
Status ValidateURI(std::string_view text);

// Runs right after a successful parse: a scrape URI that ValidateURI refuses is logged and
// replaced by the default (empty); insecure mode is warned about.
void CheckParsedOptions(Options& options);

}  // namespace unitscope::cli
