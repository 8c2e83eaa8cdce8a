#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "metrics/base_metrics.h"
#include "metrics/collector.h"

namespace unitscope::endpoints {

// unitscope_tls_certificate_not_after_seconds: when the served certificate stops being valid,
// so that an alert can fire before clients start refusing it. Asked of `not_after` at each
// scrape, so a renewed certificate shows at once; nothing while it gives none.
class CertificateMetrics : public metrics::Metric {
 public:
  using NotAfter = std::function<std::optional<std::time_t>()>;
  explicit CertificateMetrics(NotAfter not_after);

  void Collect(metrics::SampleSink& sink) override;
  bool RunsPastDeadline() const override { return true; }

 private:
  NotAfter not_after_;
  std::shared_ptr<const metrics::baseMetrics> not_after_seconds_;
};

}  // namespace unitscope::endpoints
