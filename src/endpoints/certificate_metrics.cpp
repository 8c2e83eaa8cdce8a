/*
 * Reports when the served certificate expires, as one unlabelled sample whose value is asked for
 * at each scrape.
 */
#include "endpoints/certificate_metrics.h"

#include <utility>

namespace unitscope::endpoints {

CertificateMetrics::CertificateMetrics(NotAfter not_after)
    : not_after_(std::move(not_after)),
      not_after_seconds_(metrics::baseMetrics::New(
          "unitscope_tls_certificate_not_after_seconds",
          "When the TLS certificate the exporter serves expires, in seconds since the epoch.",
          {})) {}

void CertificateMetrics::Collect(metrics::SampleSink& sink) {
  // An unset callback is treated like one that returns nothing: no sample is written, rather than
  // a zero.
  if (auto end = not_after_ ? not_after_() : std::nullopt) {
    not_after_seconds_->collect(sink, {}, static_cast<double>(*end));
  }
}

}  // namespace unitscope::endpoints
