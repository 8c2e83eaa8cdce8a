#!/usr/bin/env bash
# The shipped Prometheus and Alertmanager files as their own tools see them: the example scrape
# configurations (promtool check config), the alerting and recording rules and their unit tests
# (docs/rules/unitscope.rules.*test.yml), the Alertmanager configuration (amtool check-config)
# and where its routes send each kind of alert (amtool config routes test), and the copies of
# these files in the docs. promtool comes from Debian's prometheus package, amtool from its
# prometheus-alertmanager package, unpacked by scripts/fetch-prometheus and
# scripts/fetch-alertmanager; without the latter its checks are skipped, not the others.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
repo=$(readlink -f "$here/../..")
root=$("$repo/scripts/fetch-prometheus")
promtool=$root/usr/bin/promtool
amtool=
if amroot=$("$repo/scripts/fetch-alertmanager"); then
  amtool=$amroot/usr/bin/amtool
fi

failed=0
run() {
  local out
  if out=$("$@" 2>&1); then
    echo "ok: ${1##*/} ${*:2}"
  else
    echo "$out"
    echo "FAILED: ${1##*/} ${*:2}"
    failed=1
  fi
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# promtool checks that the credential files the fleet's secured jobs name exist; stand-ins do,
# in a copy, as they would beside /etc/prometheus/prometheus.yml.
cp -r "$repo/docs/prometheus" "$repo/docs/rules" "$scratch/"
mkdir -p "$scratch/prometheus/unitscope"
touch "$scratch/prometheus/unitscope/"{ca.crt,prometheus.crt,prometheus.key,password}
cd "$scratch/prometheus"
run "$promtool" check config one-host.yml
run "$promtool" check config fleet.yml
cd "$repo/docs/rules"
run "$promtool" check rules unitscope.rules.yml
run "$promtool" test rules unitscope.rules.test.yml unitscope.rules.timers.test.yml \
  unitscope.rules.memory.test.yml
run python3 "$here/check_doc_snippets.py" docs/prometheus.md docs/security.md

if [[ -n $amtool ]]; then
  cd "$repo/docs/alertmanager"
  run "$amtool" check-config alertmanager.yml
  # receiver <- the labels of an alert as the rules set them
  while read -r receiver labels; do
    # shellcheck disable=SC2086 # one argument per label
    run "$amtool" config routes test --config.file=alertmanager.yml \
      --verify.receivers="$receiver" $labels
  done <<'ROUTES'
ops         alertname=SystemdUnitFailed severity=warning component=systemd instance=a job=unitscope name=db.service
ops         alertname=SystemdUnitOOMKilled severity=warning component=systemd instance=a job=unitscope name=db.service
ops         alertname=SystemdUnitMemoryStalled severity=warning component=systemd instance=a job=unitscope name=db.service
ops         alertname=UnitscopeDown severity=warning component=exporter instance=a job=unitscope
ops         alertname=UnitscopeResolverUnreachable severity=warning component=exporter instance=a job=unitscope
ops-digest  alertname=SystemdHostRebooted severity=info component=systemd instance=a job=unitscope
ops-digest  alertname=SystemdResolvedCacheHitRatioLow severity=info component=resolver instance=a job=unitscope
ROUTES
else
  echo "skipped: amtool (scripts/fetch-alertmanager could not unpack it)"
fi
exit "$failed"
