#!/usr/bin/env bash
# The shipped Prometheus files as promtool sees them: the example scrape configurations, the
# alerting and recording rules, and the rules' unit tests (docs/rules/unitscope.rules.*test.yml).
# promtool comes from Debian's prometheus package, unpacked by scripts/fetch-prometheus.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
repo=$(readlink -f "$here/../..")
root=$("$repo/scripts/fetch-prometheus")
promtool=$root/usr/bin/promtool

failed=0
run() {
  local out
  if out=$("$@" 2>&1); then
    echo "ok: promtool ${*:2}"
  else
    echo "$out"
    echo "FAILED: promtool ${*:2}"
    failed=1
  fi
}
cd "$repo/docs/prometheus"
run "$promtool" check config one-host.yml
run "$promtool" check config fleet.yml
cd "$repo/docs/rules"
run "$promtool" check rules unitscope.rules.yml
run "$promtool" test rules unitscope.rules.test.yml unitscope.rules.timers.test.yml
exit "$failed"
