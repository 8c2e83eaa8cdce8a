#!/usr/bin/env python3
"""The example Alertmanager configuration (docs/alertmanager/alertmanager.yml) in a real
Alertmanager, Debian's (scripts/fetch-alertmanager), on loopback: alerts labelled as the
example rules label them are posted, and each must be inhibited exactly when the configuration
means it to be. An exporter that does not answer hides every other alert of its target; a
manager out of reach hides the unit and collector alerts but not resolved's; resolved out of
reach hides resolved's only; nothing crosses to another instance or another job, and no source
hides itself. A failed unit hides its own manager's "degraded" only, on hosts with several
managers (the manager label) as on those without. A unit's OOM kill hides that unit's failure
only, and the failure so hidden still hides its manager's "degraded".

amtool cannot show inhibition (`amtool config routes test` only routes). Debian's Alertmanager
reads its default templates from /usr/share/prometheus/alertmanager/, which the unpacked package
has under its own folder: it runs in a private mount namespace with that usr/share over
/usr/share (root only). Exit status 0 when every alert is as expected, 1 otherwise, 77 when
Alertmanager or the namespace cannot be had.
"""

import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitoring_stack import free_port, start_alertmanager, stop, wait_ready  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CONFIG = os.path.join(REPO, "docs", "alertmanager", "alertmanager.yml")

# (alertname, component, instance, job, inhibited?[, manager[, name]]); manager "" is a host
# without the label.
CASES = [
    # a: the exporter does not answer.
    ("UnitscopeDown", "exporter", "a", "unitscope", False),
    ("SystemdUnitFailed", "systemd", "a", "unitscope", True),
    ("UnitscopeCollectorFailing", "collector", "a", "unitscope", True),
    ("SystemdResolvedDNSSECBogus", "resolver", "a", "unitscope", True),
    ("UnitscopeResolverUnreachable", "exporter", "a", "unitscope", True),
    # The same instance under another job is another target.
    ("SystemdUnitFailed", "systemd", "a", "edge", False),
    # b: the manager is out of reach; resolved is not.
    ("UnitscopeSystemdUnreachable", "exporter", "b", "unitscope", False),
    ("SystemdUnitFailed", "systemd", "b", "unitscope", True),
    ("UnitscopeCollectorFailing", "collector", "b", "unitscope", True),
    ("SystemdResolvedDNSSECBogus", "resolver", "b", "unitscope", False),
    ("UnitscopeScrapeNearTimeout", "exporter", "b", "unitscope", False),
    # c: resolved is out of reach; the units are not.
    ("UnitscopeResolverUnreachable", "exporter", "c", "unitscope", False),
    ("SystemdResolvedDNSSECBogus", "resolver", "c", "unitscope", True),
    ("SystemdResolvedCacheHitRatioLow", "resolver", "c", "unitscope", True),
    ("SystemdUnitFailed", "systemd", "c", "unitscope", False),
    # d: nothing wrong with the exporter; a failed unit says what "degraded" would.
    ("SystemdUnitFailed", "systemd", "d", "unitscope", False),
    ("SystemdManagerDegraded", "systemd", "d", "unitscope", True),
    # e: degraded with no unit alert of its own comes through.
    ("SystemdManagerDegraded", "systemd", "e", "unitscope", False),
    # f: several managers; a failed unit of UID 1000's manager is not the system manager's.
    ("SystemdUnitFailed", "systemd", "f", "unitscope", False, "user@1000"),
    ("SystemdManagerDegraded", "systemd", "f", "unitscope", True, "user@1000"),
    ("SystemdManagerDegraded", "systemd", "f", "unitscope", False, "system"),
    # g: the exporter's own alerts have no manager and still hide every manager's.
    ("UnitscopeDown", "exporter", "g", "unitscope", False),
    ("SystemdUnitFailed", "systemd", "g", "unitscope", True, "user@1000"),
    ("SystemdManagerDegraded", "systemd", "g", "unitscope", True, "system"),
    # h: the OOM killer stopped db.service of UID 1000's manager. Its failure is muted and
    # still mutes that manager's "degraded"; the failures of another unit and of the system's
    # db.service are not muted.
    ("SystemdUnitOOMKilled", "systemd", "h", "unitscope", False, "user@1000", "db.service"),
    ("SystemdUnitFailed", "systemd", "h", "unitscope", True, "user@1000", "db.service"),
    ("SystemdManagerDegraded", "systemd", "h", "unitscope", True, "user@1000"),
    ("SystemdUnitFailed", "systemd", "h", "unitscope", False, "system", "db.service"),
    ("SystemdUnitFailed", "systemd", "h", "unitscope", False, "user@1000", "web.service"),
    # i: the same without the manager label.
    ("SystemdUnitOOMKilled", "systemd", "i", "unitscope", False, "", "db.service"),
    ("SystemdUnitFailed", "systemd", "i", "unitscope", True, "", "db.service"),
    ("SystemdUnitFailed", "systemd", "i", "unitscope", False, "", "web.service"),
    # j: an exporter that does not answer hides the OOM alert as every unit alert.
    ("UnitscopeDown", "exporter", "j", "unitscope", False),
    ("SystemdUnitOOMKilled", "systemd", "j", "unitscope", True, "", "db.service"),
]


def request(url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as response:
        return json.load(response) if response.headers.get("Content-Type", "").startswith(
            "application/json") else None


def key(labels):
    return (labels["alertname"], labels["instance"], labels["job"], labels.get("manager", ""),
            labels.get("name", ""))


def labels_of(case):
    alertname, component, instance, job, _inhibited, *rest = case
    labels = {"alertname": alertname, "component": component, "instance": instance, "job": job,
              "severity": "warning"}
    for label, value in zip(("manager", "name"), rest):
        if value:
            labels[label] = value
    return labels


def run(root, timeout):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("check_alertmanager: skipped: needs root and unshare")
        return 77
    port = free_port()
    base = "http://127.0.0.1:%d" % port
    with tempfile.TemporaryDirectory(prefix="check-alertmanager.") as workdir:
        proc, log = start_alertmanager(root, CONFIG, workdir, port)
        failures = []
        try:
            deadline = time.monotonic() + timeout
            if not wait_ready(base, proc, timeout):
                failures.append("alertmanager did not start")
                return finish(failures, log.name)
            now = datetime.datetime.now(datetime.timezone.utc)
            ends = (now + datetime.timedelta(hours=1)).isoformat()
            request(base + "/api/v2/alerts", [
                {"labels": labels_of(case), "startsAt": now.isoformat(), "endsAt": ends}
                for case in CASES])
            want = {key(labels_of(case)): case[4] for case in CASES}
            got = {}
            # The inhibitor takes the sources in as they arrive: wait until all alerts are in
            # and the statuses hold still.
            while time.monotonic() < deadline:
                alerts = request(base + "/api/v2/alerts")
                got = {key(a["labels"]): bool(a["status"]["inhibitedBy"]) for a in alerts}
                if got == want:
                    break
                time.sleep(0.5)
            for case, inhibited in sorted(want.items()):
                if got.get(case) != inhibited:
                    failures.append("%s on %s (job %s, manager %r, unit %r): inhibited %s, "
                                    "expected %s"
                                    % (*case, got.get(case), inhibited))
        finally:
            stop(proc)
            log.close()
        return finish(failures, log.name)


def finish(failures, log):
    if failures:
        with open(log, errors="replace") as f:
            print("--- alertmanager log ---\n%s" % f.read()[-3000:])
    for item in failures:
        print("FAIL: " + item)
    print("check_alertmanager: %s" % ("FAILED (%d)" % len(failures) if failures else
                                      "%d alerts inhibited as expected" % len(CASES)))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--alertmanager-root", required=True,
                        help="folder with usr/bin/prometheus-alertmanager "
                             "(scripts/fetch-alertmanager)")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    return run(args.alertmanager_root, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
