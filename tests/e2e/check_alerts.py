#!/usr/bin/env python3
"""The shipped alerting rules (docs/rules/unitscope.rules.yml) and the example Alertmanager
configuration (docs/alertmanager/alertmanager.yml) against real faults, inside
scripts/real-host-sandbox: the exporter reads the sandbox's systemd user manager and resolved, a
real Prometheus (scripts/fetch-prometheus) scrapes it every second and evaluates the rules, a
real Alertmanager (scripts/fetch-alertmanager) notifies a webhook receiver here. Every duration
of the rules and of Alertmanager's timing is divided by TIME_FACTOR (see scale_duration).

First a healthy period, in which nothing may fire. Then the faults, side by side where they do
not disturb each other:
  unit failed        a transient service that fails: SystemdUnitFailed, and
                     SystemdManagerDegraded, which fires but is never notified (inhibited by it)
  restart loop       a service with Restart=always that exits at once: SystemdServiceRestartLoop
                     (or SystemdUnitFlapping)
  resolved stopped   systemd-resolved killed, restarted after the exporter's outage:
                     UnitscopeResolverUnreachable, one alert for every resolver collector
  manager frozen     SIGSTOP of the manager until UnitscopeSystemdUnreachable fires, then SIGCONT
  exporter stopped   until UnitscopeDown fires, then started again
During the last two the failed unit's alerts must keep firing, inhibited by the outage's alert,
with no resolved notification in between and no second firing one; so must resolved's alert
through the exporter's outage, which does not bring resolved back.

Prints, per fault, the alerts that fired, how long after the fault Prometheus had them firing,
and the notifications the webhook received (firing/resolved) per alert name. Exit status 0 when
every expectation holds, 1 otherwise (every failure listed), 77 when the sandbox cannot be had.

  check_alerts.py --exporter PATH --prometheus-root DIR --alertmanager-root DIR
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_exposition import Failures  # noqa: E402
from check_prometheus import api, query  # noqa: E402
from fault_injection import HOST_PORT, Exporter, Resolved, wait_until  # noqa: E402
from monitoring_stack import (  # noqa: E402
    free_port, start_alertmanager, start_prometheus, stop, wait_ready)

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
RULES = os.path.join(REPO, "docs", "rules", "unitscope.rules.yml")
ALERTMANAGER_CONFIG = os.path.join(REPO, "docs", "alertmanager", "alertmanager.yml")

# Every duration of the shipped rules (for:, keep_firing_for:, range selectors, offset) and of
# the Alertmanager configuration (group_wait, group_interval, repeat_interval, resolve_timeout)
# is divided by this, so that 5m is 15s: the alerts of a fault come within seconds while their
# order, and which outlasts which, stay as shipped. Thresholds stay as they are. Prometheus
# scrapes and evaluates every second. Not more: the unit alerts' keep_firing_for (15m) outlasts
# UnitscopeSystemdUnreachable's for: (10m) by 15s here, which must hold the second or two of
# scraping, evaluating and notifying besides (at 30 a few seconds were left).
TIME_FACTOR = 20
DURATION = re.compile(r"(\d+)(ms|s|m|h|d|w|y)")
MILLISECONDS = {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000, "w": 604800000,
                "y": 31536000000}


def scaled_milliseconds(text):
    """A Prometheus duration ("1h30m") divided by TIME_FACTOR, in milliseconds."""
    if not re.fullmatch(r"(?:\d+(?:ms|[smhdwy]))+", text):
        raise ValueError("not a duration: %r" % text)
    ms = sum(int(n) * MILLISECONDS[unit] for n, unit in DURATION.findall(text))
    return max(1, round(ms / TIME_FACTOR))


def scale_duration(text):
    ms = scaled_milliseconds(text)
    return "%ds" % (ms // 1000) if ms % 1000 == 0 else "%dms" % ms


def scale_seconds(text):
    return scaled_milliseconds(text) / 1000


def scale_expr(expr):
    expr = re.sub(r"\[((?:\d+(?:ms|[smhdwy]))+)\]",
                  lambda m: "[%s]" % scale_duration(m.group(1)), expr)
    return re.sub(r"\boffset\s+((?:\d+(?:ms|[smhdwy]))+)",
                  lambda m: "offset " + scale_duration(m.group(1)), expr)


# Rules that compare with a fixed age, which no scaling shortens: days since a timer fired or
# was started, half an hour since the manager started (always true in a fresh sandbox), an hour
# of the exporter's uptime. Left out here; the promtool tests (docs/rules/*.test.yml) cover them.
LEFT_OUT = {"SystemdTimerNotFiring", "SystemdTimerNeverFired", "SystemdHostRebooted",
            "UnitscopeMemoryGrowing"}


def scaled_rules(text):
    doc = yaml.safe_load(text)
    for group in doc["groups"]:
        group["rules"] = [r for r in group["rules"] if r.get("alert") not in LEFT_OUT]
        for rule in group["rules"]:
            rule["expr"] = scale_expr(rule["expr"])
            for key in ("for", "keep_firing_for"):
                if key in rule:
                    rule[key] = scale_duration(rule[key])
    return yaml.safe_dump(doc, sort_keys=False)


def scaled_alertmanager(text, webhook_port):
    """The example configuration, timed like the rules, its receivers pointed at the webhook."""
    doc = yaml.safe_load(text)

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if key in ("group_wait", "group_interval", "repeat_interval", "resolve_timeout"):
                    node[key] = scale_duration(value)
                elif key == "url":
                    path = urllib.parse.urlsplit(value).path
                    node[key] = "http://127.0.0.1:%d%s" % (webhook_port, path)
                else:
                    walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(doc)
    return yaml.safe_dump(doc, sort_keys=False)


def prometheus_config(alertmanager_port, rules_path):
    return (
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "  evaluation_interval: 1s\n"
        f"rule_files: ['{rules_path}']\n"
        "alerting:\n"
        "  alertmanagers:\n"
        f"    - static_configs: [{{targets: ['127.0.0.1:{alertmanager_port}']}}]\n"
        "scrape_configs:\n"
        "  - job_name: unitscope\n"
        f"    static_configs: [{{targets: ['{HOST_PORT}']}}]\n")


# ------------------------------------------------------------------------------------------
# The receiver.

class Webhook:
    """Alertmanager's webhook receiver: every notification with the time it came."""

    def __init__(self):
        self.lock = threading.Lock()
        self.posts = []  # (time, path, payload)
        webhook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the library's name)
                length = int(self.headers.get("Content-Length", "0"))
                payload = json.loads(self.rfile.read(min(length, 1 << 20)) or b"{}")
                with webhook.lock:
                    webhook.posts.append((time.time(), self.path, payload))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def notified(self, alertname, status):
        """The notifications that carried alertname with this status (firing, resolved)."""
        with self.lock:
            return [(t, payload) for t, _, payload in self.posts
                    if any(a["labels"].get("alertname") == alertname and a["status"] == status
                           for a in payload.get("alerts", []))]


# ------------------------------------------------------------------------------------------
# The faults.

def user_ctl(*args, check=True):
    return subprocess.run(["systemctl", "--user", "--no-pager", *args], capture_output=True,
                          text=True, timeout=30, check=check)


def systemd_run(unit, *properties, command):
    subprocess.run(["systemd-run", "--user", "--quiet", "--unit=" + unit,
                    *("--property=" + p for p in properties), *command],
                   capture_output=True, text=True, timeout=30, check=True)


FAILED_UNIT = "e2e-failed.service"
LOOP_UNIT = "e2e-loop.service"
# fault -> (alerts that must fire, alerts that may fire too)
FAULTS = {
    "unit failed": ({"SystemdUnitFailed", "SystemdManagerDegraded"}, set()),
    "restart loop": (set(), {"SystemdServiceRestartLoop", "SystemdUnitFlapping"}),
    "resolved stopped": ({"UnitscopeResolverUnreachable"}, set()),
    "manager frozen": ({"UnitscopeSystemdUnreachable"}, set()),
    "exporter stopped": ({"UnitscopeDown"}, set()),
}
# The failed unit's alerts: they must fire once and never resolve, through both outages.
UNIT_ALERTS = ("SystemdUnitFailed", "SystemdManagerDegraded")
# Alerts that fire but are never notified: SystemdUnitFailed of the same host inhibits them.
QUIET_ALERTS = ("SystemdManagerDegraded",)
# Alerts of one target as a whole: one alert (one series), not one per collector.
TARGET_ALERTS = ("UnitscopeResolverUnreachable", "UnitscopeSystemdUnreachable", "UnitscopeDown")
# outage -> the alerts that must be inhibited while it lasts and not resolve through it
HELD = {
    "manager frozen": UNIT_ALERTS,
    "exporter stopped": UNIT_ALERTS + ("UnitscopeResolverUnreachable",),
}


class Run:
    def __init__(self, args, workdir, failures):
        self.args, self.workdir, self.failures = args, workdir, failures
        self.prometheus_port = free_port()
        self.alertmanager_port = free_port()
        self.procs, self.logs = [], []
        self.fault_times = {}  # fault -> when it was made (time.time())
        self.inhibited = {}  # outage -> {alertname: inhibited?} seen while it lasted
        self.manager_pid = int(os.environ["SANDBOX_MANAGER_PID"])
        self.resolved = Resolved(int(os.environ["SANDBOX_RESOLVED_PID"]), workdir)
        self.webhook = Webhook()
        self.timeline = []  # (time, what)
        self.resolved_back_at = float("inf")  # when resolved was restarted
        config = os.path.join(workdir, "unitscope.yaml")
        with open(config, "w") as f:
            f.write("log:\n  log_path: %s\nsystemd:\n  manager_state: true\n"
                    "  restart_count: true\nexporter_metrics: true\n"
                    % os.path.join(workdir, "unitscope.log"))
        self.exporter = Exporter(args.exporter, config, workdir)

    # Set-up --------------------------------------------------------------------------------

    def start(self):
        # The sandbox's own failing and restarting units have failed by now: a healthy host has
        # none.
        user_ctl("reset-failed")
        if not self.failures.check(self.exporter.start(), "the exporter did not start"):
            return False
        folder = os.path.join(self.workdir, "alertmanager")
        os.makedirs(folder)
        config = os.path.join(folder, "alertmanager.yml")
        with open(ALERTMANAGER_CONFIG) as f, open(config, "w") as out:
            out.write(scaled_alertmanager(f.read(), self.webhook.port))
        proc, log = start_alertmanager(self.args.alertmanager_root, config, folder,
                                       self.alertmanager_port)
        self.procs.append(proc)
        self.logs.append(log)
        folder = os.path.join(self.workdir, "prometheus")
        os.makedirs(folder)
        rules = os.path.join(folder, "unitscope.rules.yml")
        with open(RULES) as f, open(rules, "w") as out:
            out.write(scaled_rules(f.read()))
        proc, log = start_prometheus(
            os.path.join(self.args.prometheus_root, "usr/bin/prometheus"), folder,
            prometheus_config(self.alertmanager_port, rules), self.prometheus_port,
            ["--rules.alert.resend-delay=" + scale_duration("1m")])
        self.procs.append(proc)
        self.logs.append(log)
        if not self.failures.check(
                wait_ready(self.alertmanager_url(), self.procs[0], 60),
                "Alertmanager did not start") or not self.failures.check(
                wait_ready("http://127.0.0.1:%d" % self.prometheus_port, proc, 60),
                "Prometheus did not start"):
            return False
        # Up once the rules have seen the exporter.
        return self.failures.check(
            wait_until(60, lambda: self.series("instance:unitscope_exporter:present")),
            "Prometheus has no instance:unitscope_exporter:present within 60 s")

    def event(self, what):
        self.timeline.append((time.time(), what))

    def alertmanager_url(self):
        return "http://127.0.0.1:%d" % self.alertmanager_port

    def series(self, expr):
        try:
            return query(self.prometheus_port, expr)
        except (OSError, RuntimeError, ValueError):
            return []

    def firing(self, alertname):
        return self.series('ALERTS{alertstate="firing",alertname="%s"}' % alertname)

    def inhibition(self):
        """alertname -> whether Alertmanager inhibits it, for the alerts it has now."""
        with urllib.request.urlopen(self.alertmanager_url() + "/api/v2/alerts", timeout=10) as r:
            alerts = json.load(r)
        return {a["labels"]["alertname"]: bool(a["status"]["inhibitedBy"]) for a in alerts}

    def wait_for(self, what, predicate, seconds):
        return self.failures.check(wait_until(seconds, predicate),
                                   "waited %d s in vain for %s" % (seconds, what))

    # The test ------------------------------------------------------------------------------

    def faults(self):
        # Long enough for a pending alert of the healthy host to fire: the scaled 5 minutes.
        self.event("healthy period")
        time.sleep(scale_seconds("5m"))
        self.healthy_end = time.time()

        # Three faults at once: they touch different series.
        self.fault_times["unit failed"] = time.time()
        systemd_run(FAILED_UNIT, command=["/bin/false"])
        self.fault_times["restart loop"] = time.time()
        systemd_run(LOOP_UNIT, "Restart=always", "RestartSec=200ms", "StartLimitIntervalSec=0",
                    command=["/bin/true"])
        self.fault_times["resolved stopped"] = time.time()
        self.resolved.kill()
        self.event("unit failed, restart loop, resolved stopped")

        limit = 4 * scale_seconds("10m")
        loop_alerts = FAULTS["restart loop"][1]
        if self.wait_for("the restart loop's alert", lambda: any(
                self.firing(a) for a in loop_alerts), limit):
            wait_until(limit, lambda: any(self.webhook.notified(a, "firing")
                                          for a in loop_alerts))
        user_ctl("stop", LOOP_UNIT, check=False)
        self.event("restart loop stopped")
        # Notified before the outages, so that what comes during them is a second notification.
        self.wait_for("the failed unit's notifications", lambda: all(
            self.webhook.notified(a, "firing") for a in UNIT_ALERTS if a not in QUIET_ALERTS),
            limit)
        self.outage("manager frozen", "UnitscopeSystemdUnreachable",
                    lambda: os.kill(self.manager_pid, signal.SIGSTOP),
                    lambda: os.kill(self.manager_pid, signal.SIGCONT))
        # Notified before the exporter stops: its outage must not resolve it.
        self.wait_for("resolved's alert notified", lambda: self.webhook.notified(
            "UnitscopeResolverUnreachable", "firing"), limit)
        # The unit's series back before the next outage: two outages back to back are one
        # longer than keep_firing_for.
        self.wait_for("the failed unit's series", lambda: all(self.series(e) for e in (
            'systemd_unit_state{name="%s",state="failed"} == 1' % FAILED_UNIT,
            'systemd_manager_state{state="degraded"} == 1')), limit)
        time.sleep(2)  # two evaluations of the rules with them
        self.outage("exporter stopped", "UnitscopeDown", self.exporter.stop,
                    lambda: self.failures.check(self.exporter.start(),
                                                "the exporter did not start again"))
        # Back, the exporter still finds resolved gone: the same alert, firing on.
        time.sleep(2)
        self.failures.check(self.firing("UnitscopeResolverUnreachable"),
                            "UnitscopeResolverUnreachable is not firing after the exporter's "
                            "outage, with resolved still stopped")
        self.resolved_back_at = time.time()
        self.failures.check(self.resolved.restart(), "systemd-resolved did not come back")
        self.event("resolved restarted")
        # Everything but the failed unit resolves, and Alertmanager says so.
        for alertname in ("UnitscopeResolverUnreachable", "UnitscopeSystemdUnreachable",
                          "UnitscopeDown"):
            self.wait_for("%s resolved" % alertname,
                          lambda: self.webhook.notified(alertname, "resolved"), limit)
        self.event("outages notified resolved")
        self.wait_for("the restart loop's alert resolved", lambda: not any(
            self.firing(a) for a in loop_alerts), limit)
        self.event("restart loop's alert resolved")
        self.failures.check(user_ctl("is-failed", FAILED_UNIT, check=False).returncode == 0,
                            "%s is no longer failed" % FAILED_UNIT)

    def outage(self, fault, alertname, begin, end, meanwhile=lambda: None):
        """begin(), until alertname fires and Alertmanager has it, then end()."""
        self.fault_times[fault] = time.time()
        begin()
        self.event(fault)
        try:
            def alerted():
                meanwhile()
                return self.firing(alertname) and self.inhibition().get(alertname) is False

            self.wait_for(alertname, alerted, 4 * scale_seconds("10m"))
            # Alertmanager has the source: the targets must be inhibited now.
            wait_until(5, lambda: all(self.inhibition().get(a) for a in HELD[fault]))
            self.inhibited[fault] = self.inhibition()
            # An outage shorter than group_wait is never notified: wait for it.
            wait_until(5, lambda: self.webhook.notified(alertname, "firing"))
            self.event("%s notified" % alertname)
        finally:
            end()
            self.event("%s over" % fault)
        self.wait_for("%s to resolve" % alertname, lambda: not self.firing(alertname),
                      4 * scale_seconds("10m"))

    # The verdict ---------------------------------------------------------------------------

    def firing_intervals(self, start, end):
        """alertname -> [(labels, [(from, to)...])] of ALERTS firing between start and end."""
        out = {}
        for item in api(self.prometheus_port, "query_range", query='ALERTS{alertstate="firing"}',
                        start="%.3f" % start, end="%.3f" % end, step="1s")["result"]:
            times = [float(t) for t, _ in item["values"]]
            spans = [[times[0], times[0]]]
            for t in times[1:]:
                if t - spans[-1][1] > 1.5:
                    spans.append([t, t])
                else:
                    spans[-1][1] = t
            labels = {k: v for k, v in item["metric"].items()
                      if k not in ("__name__", "alertstate")}
            out.setdefault(labels["alertname"], []).append((labels, spans))
        return out

    def failed_scrapes(self, start, end):
        """[(from, to)] of the spans in which Prometheus could not scrape the exporter."""
        spans = []
        for item in api(self.prometheus_port, "query_range", query="up == 0",
                        start="%.3f" % start, end="%.3f" % end, step="1s")["result"]:
            for t, _ in item["values"]:
                t = float(t)
                if spans and t - spans[-1][1] <= 1.5:
                    spans[-1][1] = t
                else:
                    spans.append([t, t])
        return spans

    def verdict(self, started):
        for begin, end in self.failed_scrapes(started, time.time()):
            self.timeline.append((begin, "scrapes fail until %.1f s" % (end - started)))
        self.timeline.sort()
        fired = self.firing_intervals(started, time.time())
        early = sorted(a for a, series in fired.items()
                       if any(spans[0][0] <= self.healthy_end for _, spans in series))
        self.failures.check(not early, "firing in the healthy period: %s" % early)
        with self.webhook.lock:
            early_posts = [p for t, _, p in self.webhook.posts if t <= self.healthy_end]
        self.failures.check(not early_posts,
                            "notified in the healthy period: %s" % early_posts[:3])
        attributed = set()
        rows = []
        for fault, (must, may) in FAULTS.items():
            at = self.fault_times.get(fault)
            names = sorted(a for a in fired if a in must | may)
            attributed.update(names)
            for a in sorted(must - set(fired)):
                self.failures.add("%s: %s did not fire" % (fault, a))
            if not must and not names:
                self.failures.add("%s: none of %s fired" % (fault, sorted(may)))
            for a in names:
                first = min(spans[0][0] for _, spans in fired[a])
                rows.append((fault, a, "%.1f s" % (first - at) if at else "?",
                             len(self.webhook.notified(a, "firing")),
                             len(self.webhook.notified(a, "resolved"))))
        for a in sorted(set(fired) - attributed):
            rows.append(("(none)", a, "unexpected", len(self.webhook.notified(a, "firing")),
                         len(self.webhook.notified(a, "resolved"))))
            self.failures.add("%s fired, no fault made for it" % a)

        for a in sorted(attributed):
            # One notification group per fault: a second firing notification means the alert
            # came again, or its group changed.
            count = len(self.webhook.notified(a, "firing"))
            expected = 0 if a in QUIET_ALERTS else 1
            self.failures.check(count == expected, "%s: %d firing notifications, expected %d"
                                % (a, count, expected))
        for a in TARGET_ALERTS:
            series = fired.get(a, [])
            self.failures.check(len(series) <= 1, "%s: %d alerts, expected one: %s" % (
                a, len(series), [labels for labels, _ in series]))
        # The unit stays failed to the end, resolved stays stopped until after the exporter's
        # outage: their alerts fire once, without a gap, and do not resolve while an outage
        # hides their series.
        repaired = {a: float("inf") for a in UNIT_ALERTS}
        repaired["UnitscopeResolverUnreachable"] = self.resolved_back_at
        for a, at in repaired.items():
            spans = [s for _, series_spans in fired.get(a, []) for s in series_spans]
            self.failures.check(len(spans) <= 1, "%s resolved and fired again in Prometheus: %s"
                                % (a, [(round(x - started), round(y - started))
                                       for x, y in spans]))
            early = [t for t, _ in self.webhook.notified(a, "resolved") if t < at]
            self.failures.check(not early, "%s: resolved notified at %s s, before its fault was "
                                "repaired" % (a, [round(t - started, 1) for t in early]))
        for fault, seen in self.inhibited.items():
            for a in HELD[fault]:
                self.failures.check(seen.get(a) is True, "%s: %s not inhibited while %s (%s)"
                                    % (fault, a, fault, seen))
        return rows


def print_table(rows):
    header = ("fault", "alert", "fired after", "notified firing", "resolved")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exporter", required=True, help="the unitscope binary to start")
    parser.add_argument("--prometheus-root", required=True,
                        help="folder with usr/bin/prometheus (scripts/fetch-prometheus)")
    parser.add_argument("--alertmanager-root", required=True,
                        help="folder with usr/bin/prometheus-alertmanager "
                             "(scripts/fetch-alertmanager)")
    args = parser.parse_args()
    if not os.environ.get("SANDBOX_MANAGER_PID"):
        print("check_alerts: run inside scripts/real-host-sandbox (SANDBOX_MANAGER_PID is not "
              "set)", file=sys.stderr)
        return 2
    if not shutil.which("systemd-run") or not shutil.which("unshare"):
        print("check_alerts: skipped: needs systemd-run and unshare")
        return 77

    failures = Failures()
    started = time.time()
    workdir = tempfile.mkdtemp(prefix="check-alerts.", dir=os.environ.get("SANDBOX_DIR"))
    run = Run(args, workdir, failures)
    rows = []
    try:
        if run.start():
            run.faults()
            rows = run.verdict(started)
    finally:
        os.kill(run.manager_pid, signal.SIGCONT)
        run.exporter.stop()
        for proc in reversed(run.procs):
            stop(proc)
        if run.resolved.proc:
            stop(run.resolved.proc)
        run.webhook.server.shutdown()
        for log in run.logs:
            log.close()
        if failures.items:
            for name in ("prometheus/prometheus.log", "alertmanager/alertmanager.log"):
                path = os.path.join(workdir, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        print("--- %s ---\n%s" % (name, f.read()[-3000:]))
        shutil.rmtree(workdir, ignore_errors=True)

    print("time factor %d: 5m of the rules are %gs here" % (TIME_FACTOR, scale_seconds("5m")))
    for t, what in run.timeline:
        print("%6.1f s  %s" % (t - started, what))
    print_table(rows)
    print("run: %.0f s (set-up of the sandbox not counted)" % (time.time() - started))
    for item in failures.items:
        print("FAIL: " + item)
    print("check_alerts: %s" % ("FAILED (%d)" % len(failures.items) if failures.items
                                else "all checks passed"))
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main())
