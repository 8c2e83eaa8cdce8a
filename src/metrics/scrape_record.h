#pragma once

#include <string_view>
#include <vector>

namespace unitscope::metrics {

// How one collector did in one gather.
struct CollectorRun {
  std::string_view name;  // the collector's Name(), which outlives the gather
  double seconds = 0;
  bool success = true;
};

// What the collectors of one gather did, in the order they ran. A gather runs its collectors one
// after another on one thread, so the record of the running gather is reached through a
// thread-local pointer that the collect loop sets: concurrent gathers on other threads each see
// their own, and nothing has to be handed down through the collectors.
struct ScrapeRecord {
  std::vector<CollectorRun> runs;
  bool current_failed = false;  // the collector running now
};

// The record of the gather running on this thread, or null outside a gather.
ScrapeRecord* CurrentScrape();

// Marks the collector running on this thread as failed in this gather; nothing outside a gather.
void NoteCollectorFailure();

// Makes `record` the current one for its lifetime, then restores the one before.
class ScopedScrapeRecord {
 public:
  explicit ScopedScrapeRecord(ScrapeRecord& record);
  ~ScopedScrapeRecord();
  ScopedScrapeRecord(const ScopedScrapeRecord&) = delete;
  ScopedScrapeRecord& operator=(const ScopedScrapeRecord&) = delete;

 private:
  ScrapeRecord* previous_;
};

}  // namespace unitscope::metrics
