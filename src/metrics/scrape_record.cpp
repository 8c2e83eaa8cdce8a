/*
 * Keeps one record pointer per thread; a scope object sets it and puts the old one back, so nested
 * scopes must end in reverse order.
 */
#include "metrics/scrape_record.h"

namespace unitscope::metrics {
namespace {

thread_local ScrapeRecord* current_scrape = nullptr;

}  // namespace

ScrapeRecord* CurrentScrape() {
  return current_scrape;
}

void NoteCollectorFailure() {
  if (current_scrape != nullptr) current_scrape->current_failed = true;
}

ScopedScrapeRecord::ScopedScrapeRecord(ScrapeRecord& record) : previous_(current_scrape) {
  current_scrape = &record;
}

ScopedScrapeRecord::~ScopedScrapeRecord() {
  current_scrape = previous_;
}

}  // namespace unitscope::metrics
