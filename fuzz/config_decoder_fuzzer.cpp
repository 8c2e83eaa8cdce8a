// Feeds arbitrary bytes to the configuration decoder. Beyond crashes, sanitizer reports and
// hangs, it traps when text that is not well-formed YAML changed a setting.
//
// A long run, with new inputs kept outside the repository:
//   mkdir -p /tmp/config-corpus && build-fuzz/fuzz/config_decoder_fuzzer
//     -dict=fuzz/config_decoder_fuzzer.dict -max_len=16384 -timeout=10 -max_total_time=3600
//     /tmp/config-corpus fuzz/corpus/config_decoder_fuzzer
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/settings.h"
#include "config/yaml_decoder.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config = DefaultConfig();
  Settings settings;
  settings.ScrapeUri = "unchanged";
  const Fields logging = {
      {"level", &config.Logging.Level},
      {"log_path", &config.Logging.LogPath},
      {"max_size", &config.Logging.MaxSize},
      {"max_age", &config.Logging.MaxAge},
  };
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
  return 0;
}
