/*
 * Reads the statistics of systemd-resolved over D-Bus and reports one number of them per
 * collector. A row of the family table picks a statistic and a member in it; a collection opens a
 * connection, ReadStatistics fetches each structure, StatisticsMembers turns it into doubles, and
 * the chosen one becomes the sample. Collectors made here refer to rows of one shared table that
 * is built on first use and never freed.
 */
#include "systemd/resolved_collector.h"

#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "systemd/collectors.h"
#include "systemd/property_read.h"

namespace unitscope::systemd {
namespace {

constexpr std::string_view kResolvedBusName = "org.freedesktop.resolve1";
constexpr std::string_view kResolvedPath = "/org/freedesktop/resolve1";

// A statistic is known elsewhere by its position in kStatistics, which ResolvedFamily::statistic
// holds, so reordering that array means renumbering the family rows too.
struct Statistic {
  std::string_view property;
  std::string_view what;  // as the failure line names it
};

// Read in this order by every collector, whichever family it serves.
constexpr std::array<Statistic, 3> kStatistics = {{
    {"org.freedesktop.resolve1.Manager.CacheStatistics", "cache"},
    {"org.freedesktop.resolve1.Manager.TransactionStatistics", "transaction"},
    {"org.freedesktop.resolve1.Manager.DNSSECStatistics", "DNSSEC"},
}};

// The two numbers are the statistic's index in kStatistics and the member's index in its
// structure: 0, 2 for the cache misses is the third member of CacheStatistics.
const ResolvedFamily kResolvedFamilies[] = {
    {"systemd_resolved_current_transactions", "Resolved Current Transactions", 1, 0},
    {"systemd_resolved_transactions_total", "Resolved Total Transactions", 1, 1},
    {"systemd_resolved_current_cache_size", "Resolved Current Cache Size", 0, 0},
    {"systemd_resolved_cache_hits_total", "Resolved Total Cache Hits", 0, 1},
    {"systemd_resolved_cache_misses_total", "Resolved Total Cache Misses", 0, 2},
    {"systemd_resolved_dnssec_secure_total", "Resolved Total number of DNSSEC Verdicts Secure", 2,
     0},
    {"systemd_resolved_dnssec_insecure_total", "Resolved Total number of DNSSEC Verdicts Insecure",
     2, 1},
    {"systemd_resolved_dnssec_bogus_total", "Resolved Total number of DNSSEC Verdicts Bogus", 2, 2},
    {"systemd_resolved_dnssec_indeterminate_total",
     "Resolved Total number of DNSSEC Verdicts Indeterminate", 2, 3},
};

}  // namespace

const std::vector<ResolvedFamily>& ResolvedFamilies() {
  // Left allocated on purpose: collectors keep references to the rows, which therefore stay good
  // even while static objects are destroyed at exit.
  static const auto* families =
      new std::vector<ResolvedFamily>(std::begin(kResolvedFamilies), std::end(kResolvedFamilies));
  return *families;
}

// The row is kept by reference and must outlive the collector, as the rows of ResolvedFamilies()
// do.
ResolvedCollector::ResolvedCollector(std::shared_ptr<const metrics::baseMetrics> base,
                                     const ResolvedFamily& family, ResolvedCollectorOptions options)
    : base(std::move(base)), family(family), options(std::move(options)) {}

void ResolvedCollector::Collect(metrics::SampleSink& sink) {
  auto bus = OpenForScrape(options.connect, sink.Deadline());
  if (!bus) {
    PrintCollectorLine(fmt::format("Error connecting to system bus: {}\n", bus.error().text));
    // There is no connection to ask for an outcome here, so it is derived from the error.
    sink.NoteOutcome(OutcomeOf(bus.error()));
    return;
  }
  // What the calls did is told on every way out; the connection closes with `bus`.
  CollectFrom(*bus, sink);
  sink.NoteOutcome(bus->outcome());
}

void ResolvedCollector::CollectFrom(Bus& bus, metrics::SampleSink& sink) const {
  if (options.only_when_present) {
    // Three cases follow: a failed lookup is printed and noted, an absent service ends the
    // collection quietly, and a present one is read.
    auto present = NameOwnedOrActivatable(bus, kResolvedBusName);
    if (!present) {
      PrintCollectorLine(fmt::format("Error looking up {} on the bus: {}\n", kResolvedBusName,
                                     present.error().text));
      sink.NoteOutcome(OutcomeOf(present.error()));
      return;
    }
    if (!*present) return;
  }
  // All three statistics are read even though the family needs one, so a failure of any of them
  // shows in the outcome of every family.
  for (size_t i = 0; i < kStatistics.size(); ++i) {
    auto members = ReadStatistics(bus, kStatistics[i].property);
    if (!members) {
      PrintCollectorLine(fmt::format("Error getting {} statistics: {}\n", kStatistics[i].what,
                                     members.error().text));
      // Also a statistic of another shape, which the connection does not know of.
      sink.NoteOutcome(OutcomeOf(members.error()));
      // The first failure ends the pass. If the transaction read fails, a cache family has already
      // given its sample, while a DNSSEC family gives none.
      return;
    }
    // A structure shorter than the family's member number gives no sample, silently.
    if (family.statistic == i && family.member < members->size()) {
      // The braces are the label values, empty because resolver families have no labels.
      base->collect(sink, {}, (*members)[family.member]);
    }
  }
}

Result<std::shared_ptr<ResolvedCollector>> NewResolvedCollector(std::string name, std::string help,
                                                                std::vector<std::string> labels,
                                                                ResolvedCollectorOptions options) {
  const ResolvedFamily* family = nullptr;
  for (const ResolvedFamily& row : ResolvedFamilies()) {
    if (row.name == name) family = &row;
  }
  // Both refusals come before `name` is moved into the descriptor below, since their texts still
  // need it.
  if (family == nullptr) return Error{fmt::format("no resolver family is named {}", name)};
  if (!labels.empty()) return Error{fmt::format("resolver family {} has no labels", name)};
  auto base = metrics::baseMetrics::New(std::move(name), std::move(help), std::move(labels));
  // `family` points into the table that is never freed, not at a local copy, so the collector may
  // keep the reference.
  return std::make_shared<ResolvedCollector>(std::move(base), *family, std::move(options));
}

Result<std::vector<double>> ReadStatistics(Bus& bus, std::string_view property) {
  auto value = readObjectProperty(bus, kResolvedBusName, kResolvedPath, property);
  if (!value) return value.error();
  return StatisticsMembers(*value, property);
}

Result<std::vector<double>> StatisticsMembers(const Value& value, std::string_view property) {
  const std::vector<Value>* members = value.Members();
  // Reported rather than guessed at: a resolver that changed the shape of its statistics.
  const std::string unexpected =
      fmt::format("unexpected value of type {} for {}", value.signature, property);
  // A null member list means that the value is not a structure. An empty structure is no error and
  // gives an empty vector.
  if (members == nullptr) return Error{unexpected};
  std::vector<double> numbers;
  numbers.reserve(members->size());
  for (const Value& member : *members) {
    // One member of another type fails the whole structure; skipping it would shift the members
    // behind it onto the wrong families.
    auto number = member.Uint64();
    if (!number) return Error{unexpected};
    // Counts up to 2^53 convert exactly; larger ones are rounded to the nearest double.
    numbers.push_back(static_cast<double>(*number));
  }
  return numbers;
}

void RegisterResolvedCollectors(metrics::Registry& registry,
                                const ResolvedCollectorOptions& options) {
  // Each collector gets its own copy of the options and opens its own connection, so the families
  // do not depend on each other's reads.
  for (const ResolvedFamily& family : ResolvedFamilies()) {
    auto base = metrics::baseMetrics::New(std::string(family.name), std::string(family.help), {});
    registry.Register(std::make_shared<ResolvedCollector>(std::move(base), family, options));
  }
}

}  // namespace unitscope::systemd
