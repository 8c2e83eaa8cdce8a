#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"
#include "config/yaml_decoder.h"

namespace unitscope::config {

// Tried in this order when the configured path does not exist.
inline constexpr std::string_view kAlternativeConfigPaths[] = {
    "/etc/vela-exporter/unitscope.yml",
    "/etc/vela-exporter/unitscope.yaml",
};

// Larger files are refused unread; no hand-written file, comments and all, comes near. What
// yaml-cpp may cost is bounded by the decoder's own limit on values (see DecodeYaml), not by
// this size.
inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// The `log` mapping's keys, with the bounds the file is read with.
Fields LoggerFields(LoggerConfig& logging);

// Lays the configuration file at `path` (or the first alternative path that exists) over
// `config`. Never fails: every problem is logged, and what did not decode keeps its value.
void LoadConfig(const std::string& path, Config& config,
                std::span<const std::string_view> alternatives = kAlternativeConfigPaths);

// Reads the scrape settings from the file at `path` into `settings`; no alternative paths. A
// missing file is logged and is no error; an empty file is one (end of input).
Status Unpack(const std::string& path, Settings& settings);

}  // namespace unitscope::config
