// Feeds arbitrary bytes to the configuration decoder, then, as a file, through both readings of
// the configuration file (LoadConfig and Unpack). Beyond crashes, sanitizer reports and hangs, it
// traps when text that is not well-formed YAML changed a setting, and when a reading of the file
// ends with other settings than decoding its text did (or, past the size limit, not with the
// defaults).
//
// A long run, with new inputs kept outside the repository:
//   mkdir -p /tmp/config-corpus && build-fuzz/fuzz/config_decoder_fuzzer
//     -dict=fuzz/config_decoder_fuzzer.dict -max_len=16384 -timeout=10 -max_total_time=3600
//     /tmp/config-corpus fuzz/corpus/config_decoder_fuzzer
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_file.h"
#include "config/yaml_decoder.h"
#include "logging/logger.h"

namespace {

using unitscope::config::Config;
using unitscope::config::DefaultConfig;
using unitscope::config::Fields;
using unitscope::config::Settings;

bool Same(const Config& a, const Config& b) {
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge &&
         a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath;
}

// The configuration file, in a directory of its own that goes when the fuzzer ends. The
// readings log through the process-wide logger, which formats every line and drops it.
const std::string& ConfigFile() {
  static const std::string* const path = [] {
    unitscope::logging::Init([](std::string_view) { return std::string(); }, "debug");
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/unitscope-config-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    static const std::string dir = pattern;
    std::atexit([] {
      ::unlink((dir + "/unitscope.yaml").c_str());
      ::rmdir(dir.c_str());
    });
    return new std::string(pattern + "/unitscope.yaml");
  }();
  return *path;
}

void CheckFileReadings(std::string_view text, const Config& decoded, const Settings& settings) {
  {
    std::ofstream file(ConfigFile(), std::ios::binary | std::ios::trunc);
    file << text;
  }
  Config loaded = DefaultConfig();
  unitscope::config::LoadConfig(ConfigFile(), loaded, {});
  Settings unpacked;
  unpacked.ScrapeUri = "unchanged";
  (void)unitscope::config::Unpack(ConfigFile(), unpacked);
  if (text.size() > unitscope::config::kMaxConfigFileBytes) {
    if (!Same(loaded, DefaultConfig()) || unpacked.ScrapeUri != "unchanged" || unpacked.Insecure) {
      __builtin_trap();
    }
    return;
  }
  if (!Same(loaded, decoded) || unpacked.ScrapeUri != settings.ScrapeUri ||
      unpacked.Insecure != settings.Insecure) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config = DefaultConfig();
  Settings settings;
  settings.ScrapeUri = "unchanged";
  // The file's own `log` keys, bounds included, so that both readings agree.
  const Fields logging = unitscope::config::LoggerFields(config.Logging);
  const Fields fields = {
      {"log", &logging},
      {"address", &config.Address},
      {"port", &config.Port},
      {"metricsPath", &config.MetricsPath},
      {"scrape_uri", &settings.ScrapeUri},
      {"insecure", &settings.Insecure},
  };
  unitscope::Status status = unitscope::config::DecodeYaml(text, fields);
  bool decoded = status.ok() || status.error().text.starts_with("yaml: values of the wrong kind");
  if (!decoded &&
      (!Same(config, DefaultConfig()) || settings.ScrapeUri != "unchanged" || settings.Insecure)) {
    __builtin_trap();
  }
  CheckFileReadings(text, config, settings);
  return 0;
}
