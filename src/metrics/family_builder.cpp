/*
 * Collects samples into families, turns away those that do not fit, and hands the families out
 * sorted. Add looks up what is known about the sample's descriptor, ties the descriptor to the
 * family of its name, checks the sample against that family and inserts it through a hash table
 * that finds duplicates. An error concerns one sample only; those accepted before stay, and
 * further ones can be added. Finish ends the builder's use and gives up its families.
 */
#include "metrics/family_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>

#include "common/go_text.h"

namespace unitscope::metrics {
namespace {

const char* KindShouldBe(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "a Counter";
    case Kind::kGauge:
      return "a Gauge";
    case Kind::kUntyped:
      return "Untyped";
  }
  return "Untyped";
}

// A string as the Go client's compact protobuf text writes it: printable ASCII kept, the rest in
// octal escapes.
void AppendProtoString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Unsigned, so that bytes above 0x7F print as positive octal: 0xC3 becomes \303. Three digits
    // are always written, which keeps a digit that follows from being read as part of the escape.
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += c;
        } else {
          out += fmt::format("\\{:03o}", b);
        }
    }
  }
  out += '"';
}

// The sample as the Go client prints a metric in its error messages, e.g.
// label:<name:"a" value:"b" > gauge:<value:1 >
std::string MetricText(std::span<const LabelPair> labels, Kind kind, double value) {
  // Each part ends in a blank, which sets off the closing brace that the messages in Add put right
  // after this text.
  std::string out;
  for (const auto& label : labels) {
    out += "label:<name:";
    AppendProtoString(out, label.name);
    out += " value:";
    AppendProtoString(out, label.value);
    out += " > ";
  }
  out += KindName(kind);
  out += ":<value:";
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    AppendFloat(out, value);
  }
  out += " > ";
  return out;
}

// Equal label lists must give equal hashes, since Insert compares labels only when the hashes
// agree. Leaving the names out keeps to that.
uint64_t HashLabels(std::span<const LabelPair> labels) {
  // The values only, eight bytes at a time by the standard library's string hash: within a
  // family the label names are nearly always the same, and a collision only costs a comparison.
  uint64_t h = labels.size();
  for (const auto& label : labels) {
    h ^= std::hash<std::string_view>{}(label.value) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  // A final mix for the low bits that index the table.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

bool SameLabels(std::span<const LabelPair> a, std::span<const LabelPair> b) {
  // The form of std::equal with both ends returns false for lists of different length instead of
  // reading past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.name == y.name && x.value == y.value;
  });
}

// The Go client's order: fewer labels first, then label values compared pair by pair.
bool SampleLess(const FamilySample& a, const FamilySample& b) {
  // One label "z" sorts before two labels "a", "b". Names are not compared, so samples that differ
  // only in them tie, and the stable sort in Finish keeps their order of arrival.
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return false;
}

}  // namespace

// Facts about a descriptor are worked out once and found again by its address, so a descriptor
// must stay alive while the builder is in use: another at the same address would be taken for it.
// The pointer kept in `last_info_` also requires that entries of `descs_` do not move when others
// are added.
FamilyBuilder::DescInfo& FamilyBuilder::InfoFor(const Desc& desc) {
  // A collector's samples mostly come one after another.
  if (&desc == last_desc_) return *last_info_;
  auto [it, inserted] = descs_.try_emplace(&desc);
  DescInfo& info = it->second;
  last_desc_ = &desc;
  last_info_ = &info;
  if (!inserted) return info;
  info.name_valid = IsValidMetricName(desc.name);
  const auto& names = desc.labels;
  // Positions of the labels in order of their names: for {"type", "name"} this is {1, 0}. Add uses
  // it to bring both names and values into exposition order.
  info.label_order.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) info.label_order[i] = i;
  std::stable_sort(info.label_order.begin(), info.label_order.end(),
                   [&](size_t a, size_t b) { return names[a] < names[b]; });
  for (size_t i = 0; i < names.size() && info.label_problem.empty(); ++i) {
    const auto& name = names[info.label_order[i]];
    // Sorting has put equal names side by side, so comparing with the neighbour finds duplicates.
    // The first problem ends the loop and is only noted here; Add reports it after the help and
    // kind checks.
    if (i > 0 && name == names[info.label_order[i - 1]]) {
      info.label_problem = "has two or more labels with the same name: " + name;
    } else if (!IsValidLabelName(name)) {
      info.label_problem = "has a label with an invalid name: " + name;
    }
  }
  return info;
}

Status FamilyBuilder::Add(const Sample& sample) {
  if (!sample.desc) return Error{"collected a sample without a descriptor"};
  DescInfo& info = InfoFor(*sample.desc);
  const Desc& desc = *sample.desc;
  if (!info.name_valid) {
    return Error{fmt::format("collected metric {} is not a valid metric name", GoQuote(desc.name))};
  }
  // Must come before the labels are put together, because `label_order` indexes `label_values` by
  // the descriptor's label count.
  if (sample.label_values.size() != desc.labels.size()) {
    return Error{fmt::format(
        "collected metric {}: inconsistent label cardinality: expected {} label values but got {}",
        GoQuote(desc.name), desc.labels.size(), sample.label_values.size())};
  }

  // Runs once per descriptor. The first sample to reach this point under a name fixes the family's
  // help and kind, even if a later check rejects it; descriptors with the same name share the
  // family.
  if (!info.family) {
    auto [it, inserted] = families_.try_emplace(desc.name);
    Family& family = it->second.family;
    if (inserted) {
      family.name = desc.name;
      family.help = desc.help;
      family.kind = sample.kind;
      // The expected count only sizes the containers in advance; a family may end up with more or
      // fewer samples.
      if (auto expected = expected_.find(desc.name); expected != expected_.end()) {
        it->second.Reserve(expected->second);
      }
    }
    // Kept for later samples, so entries of `families_` must stay in place as more families are
    // added.
    info.family = &it->second;
    // The family's help never changes once it exists, nor does the descriptor's.
    info.help_differs = family.help != desc.help;
    for (size_t index : info.label_order) info.names.push_back(family.Intern(desc.labels[index]));
  }
  // Views into the sample: nothing is copied until the sample is known to fit.
  labels_.clear();
  for (size_t i = 0; i < info.label_order.size(); ++i) {
    labels_.push_back(LabelPair{info.names[i], sample.label_values[info.label_order[i]]});
  }
  const std::span<const LabelPair> labels = labels_;

  PendingFamily& pending = *info.family;
  Family& family = pending.family;
  // From here on the order of the checks decides which message a sample with several problems
  // gets.
  if (info.help_differs) {
    return Error{fmt::format("collected metric {} {{ {}}} has help {} but should have {}",
                             desc.name, MetricText(labels, sample.kind, sample.value),
                             GoQuote(desc.help), GoQuote(family.help))};
  }
  if (family.kind != sample.kind) {
    return Error{fmt::format("collected metric {} {{ {}}} should be {}", desc.name,
                             MetricText(labels, sample.kind, sample.value),
                             KindShouldBe(family.kind))};
  }
  if (!info.label_problem.empty()) {
    return Error{fmt::format("collected metric {} {{ {}}} {}", GoQuote(desc.name),
                             MetricText(labels, sample.kind, sample.value), info.label_problem)};
  }
  for (const auto& label : labels) {
    if (!IsValidUtf8(label.value)) {
      return Error{fmt::format(
          "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
          GoQuote(desc.name), MetricText(labels, sample.kind, sample.value), GoQuote(label.name),
          GoQuote(label.value))};
    }
  }

  // Insertion comes last, so a rejected sample leaves the family's samples and its table
  // untouched.
  if (!pending.Insert(labels, sample.value, HashLabels(labels))) {
    return Error{fmt::format(
        "collected metric {} {{ {}}} was collected before with the same name and label values",
        GoQuote(desc.name), MetricText(labels, sample.kind, sample.value))};
  }
  return Status{};
}

// The table uses open addressing: a slot holds a sample's index plus 1, and 0 marks it free. A
// search begins at the hash's low bits and steps on until it meets the same labels or a free slot,
// which the new sample then takes.
bool FamilyBuilder::PendingFamily::Insert(std::span<const LabelPair> labels, double value,
                                          uint64_t hash) {
  // Keeps the table at most half full, so the search always meets a free slot. 16 slots hold 8
  // samples; for the ninth, 18 > 16 makes it grow to 32. An empty table grows to 16 on the first
  // insert.
  if ((family.samples.size() + 1) * 2 > slots.size()) Grow();
  // Works as a remainder only because the slot count is a power of two, which Reserve and Grow
  // both keep.
  size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  for (; slots[i] != 0; i = (i + 1) & mask) {
    size_t index = slots[i] - 1;
    if (hashes[index] == hash && SameLabels(family.samples[index].labels, labels)) {
      return false;
    }
  }
  // The index is taken before the sample is appended. `hashes` and the samples must grow together,
  // since hashes[n] belongs to sample n.
  slots[i] = static_cast<uint32_t>(family.samples.size() + 1);
  hashes.push_back(hash);
  family.AddInterned(labels, value);
  return true;
}

// Clears the slots without entering existing samples again, so it is only for a family that has
// none yet. For 100 samples the size doubles from 16 until it reaches 2 * 101 = 202, giving 256
// slots, and none of the 100 inserts has to grow the table.
void FamilyBuilder::PendingFamily::Reserve(size_t samples) {
  family.samples.reserve(samples);
  hashes.reserve(samples);
  size_t size = 16;
  while (size < 2 * (samples + 1)) size *= 2;
  slots.assign(size, 0);
}

// Rebuilds the table from the stored hashes. Labels need no comparing, as the samples already in
// it are known to differ.
void FamilyBuilder::PendingFamily::Grow() {
  slots.assign(std::max<size_t>(16, slots.size() * 2), 0);
  size_t mask = slots.size() - 1;
  for (size_t index = 0; index < hashes.size(); ++index) {
    size_t i = hashes[index] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<uint32_t>(index + 1);
  }
}

std::vector<Family> FamilyBuilder::Finish() && {
  // The descriptor entries point into `families_`, so they go before the families are moved out.
  descs_.clear();
  last_desc_ = nullptr;
  last_info_ = nullptr;
  std::vector<Family> out;
  out.reserve(families_.size());
  for (auto& [name, pending] : families_) {
    // A family stays empty when each of its samples was rejected after the family had been
    // created.
    if (pending.family.samples.empty()) continue;
    // The sort below changes the samples' positions, after which the indices in the slots mean
    // nothing; no insert may follow.
    pending.hashes = {};
    pending.slots = {};
    std::stable_sort(pending.family.samples.begin(), pending.family.samples.end(), SampleLess);
    out.push_back(std::move(pending.family));
  }
  families_.clear();
  // `families_` holds one family per name, so there are no ties and a plain sort gives a fixed
  // order.
  std::sort(out.begin(), out.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  return out;
}

}  // namespace unitscope::metrics
