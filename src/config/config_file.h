#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"

namespace unitscope::config {

// Tried in this order when the configured path does not exist.
inline constexpr std::string_view kAlternativeConfigPaths[] = {
    "/etc/vela-exporter/unitscope.yml",
    "/etc/vela-exporter/unitscope.yaml",
};

// Larger files are refused unread. A handful of settings never needs more, while yaml-cpp keeps
// every node of a document in memory at once and the heap keeps what it grew to: a 16 KiB flow
// sequence costs about 4 MB of resident memory for the life of the process, 64 KiB about 15 MB.
inline constexpr size_t kMaxConfigFileBytes = 16 * 1024;

// Lays the configuration file at `path` (or the first alternative path that exists) over
// `config`. Never fails: every problem is logged, and what did not decode keeps its value.
void LoadConfig(const std::string& path, Config& config,
                std::span<const std::string_view> alternatives = kAlternativeConfigPaths);

// Reads the scrape settings from the file at `path` into `settings`; no alternative paths. A
// missing file is logged and is no error; an empty file is one (end of input).
Status Unpack(const std::string& path, Settings& settings);

}  // namespace unitscope::config
