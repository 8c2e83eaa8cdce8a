#pragma once

#include <string>
#include <string_view>

namespace unitscope::metrics {

// gzip at zlib's default level. Compressor state is pooled and reused between scrapes.
std::string GzipCompress(std::string_view data);

}  // namespace unitscope::metrics
