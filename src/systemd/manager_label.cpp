/*
 * Adds a manager label to samples: Add builds a second descriptor with the label at the end, Find
 * gets it back by the plain descriptor's address, and Emit sends the sample on under it.
 */
#include "systemd/manager_label.h"

#include <string>

#include <fmt/format.h>

#include "common/result.h"

namespace unitscope::systemd {

void ManagerLabelled::Add(const metrics::Desc& plain) {
  std::vector<std::string> labels = plain.labels;
  labels.emplace_back(kManagerLabel);
  auto twin = metrics::NewDesc(plain.name, plain.help, std::move(labels));
  // The plain descriptor was valid, and no family of the table has a label of this name.
  if (!twin) Fatal(twin.error().text);
  twins_.emplace_back(&plain, std::move(*twin));
}

const metrics::Desc* ManagerLabelled::Find(const metrics::Desc* plain) const {
  for (const auto& [from, twin] : twins_) {
    if (from == plain) return twin.get();
  }
  return nullptr;
}

void ManagerLabelSink::Emit(const metrics::Sample& sample) {
  const metrics::Desc* twin = twins_.Find(sample.desc);
  if (twin == nullptr) {
    Fatal(fmt::format("family {} has no twin with the manager label",
                      sample.desc != nullptr ? sample.desc->name : std::string()));
  }
  // The manager's value goes last, where Add put its label; assign first drops the values left
  // from the sample before.
  values_.assign(sample.label_values.begin(), sample.label_values.end());
  values_.push_back(manager_);
  out_.Emit(metrics::Sample{twin, sample.kind, values_, sample.value});
}

}  // namespace unitscope::systemd
