#!/usr/bin/env python3
"""Every shipped rule (docs/rules/unitscope.rules.yml) covers every host of a fleet scraped as
docs/prometheus/fleet.yml scrapes it, whichever of the file's jobs scrapes the host. Inside
scripts/real-host-sandbox three real exporters read the sandbox's systemd user manager and
resolved: 127.0.0.2 and 127.0.0.3 on plain HTTP (the file's `unitscope` job), 127.0.0.4 on TLS
with a bcrypt-hashed password (its `unitscope-tls` job, with a CA, certificate and password made
for the run where the file expects them). A real Prometheus (scripts/fetch-prometheus) runs the
documented file, loaded and changed only where a run must: intervals and timeouts of a second,
target files written into the folders it reads, no Alertmanager, and the rules with every
duration divided by check_alerts.TIME_FACTOR (check_alerts.scaled_rules). The exporters have
every family the rules read (exporter_metrics, manager_state, timer_next_elapse), Prometheus its
extra scrape metrics, and a little DNS traffic keeps resolved's rates defined: every rule has
data on every host.

Checks, every failure collected:
  targets     all three up, each under job="unitscope" with its own instance, the TLS host
              scraped by the TLS job over https
  recordings  every recording rule has a series for each instance (job:* rules one for the job);
              a transient unit that fails, made first, gives the failed-units count its series
  inputs      every metric name an alerting rule reads has series for all three instances or
              for none: a rule whose inputs reach only some hosts silently misses the others
              (ALERTS, an alert's own state, aside)
  alerts      that failed unit: SystemdUnitFailed and SystemdManagerDegraded fire for all
              three instances; then the TLS exporter stopped: UnitscopeDown fires for 127.0.0.4
              and for no other instance

Prints a table per check. Exit status 0 when everything holds, 1 otherwise, 77 when the sandbox
cannot be had.

  check_fleet_alerts.py --exporter PATH --prometheus-root DIR
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_alerts import (  # noqa: E402
    RULES, scale_duration, scale_seconds, scaled_rules, systemd_run, user_ctl)
from check_exposition import Failures, wait_listening  # noqa: E402
from check_fleet import PASSWORD, make_credentials  # noqa: E402
from check_prometheus import api, bcrypt_hash, metric_names, query  # noqa: E402
from fault_injection import wait_until  # noqa: E402
from monitoring_stack import free_port, start_prometheus, stop, wait_ready  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
FLEET = os.path.join(REPO, "docs", "prometheus", "fleet.yml")
SANDBOX = os.path.join(REPO, "scripts", "real-host-sandbox")
PORT = 9078
# host -> the job of fleet.yml whose target files list it
HOSTS = {"127.0.0.2": "unitscope", "127.0.0.3": "unitscope", "127.0.0.4": "unitscope-tls"}
TLS_HOST = "127.0.0.4"
JOB = "unitscope"
FAILED_UNIT = "e2e-fleet-failed.service"
# Series of an alert's own state, which Prometheus writes per instance where the alert is: not
# an input a host has or lacks.
ALERT_STATE = {"ALERTS", "ALERTS_FOR_STATE"}
# Alerts the failed unit raises on every host reading the manager.
UNIT_ALERTS = ("SystemdUnitFailed", "SystemdManagerDegraded")
# A bound, not a goal: the scaled `for:` of these alerts is 15 s.
ALERT_WAIT = 4 * scale_seconds("5m")


def fleet_config(rules_path):
    """fleet.yml as shipped, timed for a run and without an Alertmanager."""
    with open(FLEET) as f:
        doc = yaml.safe_load(f)
    doc["global"].update(scrape_interval="1s", evaluation_interval="1s")
    doc["rule_files"] = [rules_path]
    doc.pop("alerting", None)
    for job in doc["scrape_configs"]:
        job["scrape_timeout"] = "1s"
        for sd in job.get("file_sd_configs", []):
            sd["refresh_interval"] = "1s"
    return doc


def target_folders(doc):
    """job -> the folder (relative to the configuration) of its target files."""
    folders = {}
    for job in doc["scrape_configs"]:
        for sd in job.get("file_sd_configs", []):
            for pattern in sd["files"]:
                folders.setdefault(job["job_name"], os.path.dirname(pattern))
    return folders


def exporter_config(folder, host, web_config=None):
    """The options check_alerts.py gives its exporter, on host:PORT, and timer_next_elapse, so
    that every input of SystemdTimerMissed has series."""
    path = os.path.join(folder, "unitscope.yaml")
    with open(path, "w") as f:
        f.write("address: %s\nport: %d\nlog:\n  log_path: %s\nsystemd:\n  manager_state: true\n"
                "  restart_count: true\n  timer_next_elapse: true\nexporter_metrics: true\n"
                % (host, PORT, os.path.join(folder, "unitscope.log")))
        if web_config:
            f.write("web_config_file: %s\n" % web_config)
    return path


class DnsTraffic(threading.Thread):
    """A lookup or two a second at resolved's stub, a name again (a hit) and a new one (a miss),
    so that the resolver's rate rules have a rate."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stopping = threading.Event()

    def run(self):
        n = 0
        while not self.stopping.wait(1.0):
            n += 1
            try:
                subprocess.run([SANDBOX, "query", "fleet.sandbox.example",
                                "f%d.sandbox.example" % n], capture_output=True, timeout=30)
            except subprocess.TimeoutExpired:
                pass  # the resolver rules then miss their series, and say so


class Run:
    def __init__(self, args, workdir, failures):
        self.args, self.workdir, self.failures = args, workdir, failures
        self.port = free_port()
        self.exporters = {}  # host -> process
        self.procs, self.logs = [], []
        self.dns = DnsTraffic()
        self.rows = {}  # check -> (header, rows)
        with open(RULES) as f:
            self.shipped = yaml.safe_load(f)

    def series(self, expr):
        try:
            return query(self.port, expr)
        except (OSError, RuntimeError, ValueError):
            return []

    def instances(self, expr):
        return {s["metric"].get("instance") for s in self.series(expr)}

    # Set-up --------------------------------------------------------------------------------

    def loopback_takes_hosts(self):
        for host in HOSTS:
            with socket.socket() as s:
                try:
                    s.bind((host, 0))
                except OSError as e:
                    return self.failures.check(False, "the loopback does not take %s: %s"
                                               % (host, e))
        return True

    def start_exporter(self, host):
        folder = os.path.join(self.workdir, host)
        os.makedirs(folder, exist_ok=True)
        web = None
        if host == TLS_HOST:
            web = os.path.join(folder, "web.yml")
            with open(web, "w") as f:
                f.write("tls_server_config:\n  cert_file: %s\n  key_file: %s\n"
                        "basic_auth_users:\n  prometheus: \"%s\"\n"
                        % (os.path.join(self.workdir, "server.crt"),
                           os.path.join(self.workdir, "server.key"), bcrypt_hash(PASSWORD)))
        out = open(os.path.join(folder, "exporter.out"), "ab")
        self.logs.append(out)
        proc = subprocess.Popen(
            [self.args.exporter, "--config", exporter_config(folder, host, web)],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.exporters[host] = proc
        return self.failures.check(wait_listening(host, PORT, proc, 60),
                                   "the exporter on %s does not listen on %d" % (host, PORT))

    def start(self):
        # The sandbox's own failing units have failed by now: only the run's unit is to fail.
        user_ctl("reset-failed")
        folder = os.path.join(self.workdir, "prometheus")
        os.makedirs(folder)
        rules = os.path.join(folder, "unitscope.rules.yml")
        with open(RULES) as f, open(rules, "w") as out:
            out.write(scaled_rules(f.read()))
        config = fleet_config(rules)
        folders = target_folders(config)
        missing = sorted(set(HOSTS.values()) - set(folders))
        if not self.failures.check(not missing, "fleet.yml has no job %s with target files"
                                   % missing):
            return False
        make_credentials(folder, self.workdir, [TLS_HOST])
        for where in folders.values():
            os.makedirs(os.path.join(folder, where), exist_ok=True)
        for host, job in HOSTS.items():
            with open(os.path.join(folder, folders[job], "fleet-check.yml"), "a") as f:
                f.write("- targets: ['%s:%d']\n" % (host, PORT))
        if not self.loopback_takes_hosts() or not all(self.start_exporter(h) for h in HOSTS):
            return False
        self.dns.start()
        proc, log = start_prometheus(
            os.path.join(self.args.prometheus_root, "usr/bin/prometheus"), folder,
            yaml.safe_dump(config, sort_keys=False), self.port,
            # scrape_timeout_seconds, which UnitscopeScrapeNearTimeout prefers to its default
            ["--enable-feature=extra-scrape-metrics"])
        self.procs.append(proc)
        self.logs.append(log)
        return self.failures.check(wait_ready("http://127.0.0.1:%d" % self.port, proc, 60),
                                   "Prometheus did not start")

    # The checks ----------------------------------------------------------------------------

    def recordings(self):
        return [r["record"] for g in self.shipped["groups"] for r in g["rules"] if "record" in r]

    def recorded_everywhere(self):
        for name in self.recordings():
            if name.startswith("job:"):
                if not self.series('%s{job="%s"}' % (name, JOB)):
                    return False
            elif self.instances(name) != set(HOSTS):
                return False
        return True

    def check_targets(self):
        up = {s["metric"].get("instance"): (s["metric"].get("job"), s["value"][1])
              for s in self.series("up")}
        scraped = {}
        for t in api(self.port, "targets", state="active")["activeTargets"]:
            scraped[t["labels"].get("instance")] = (t["scrapePool"], t["scrapeUrl"],
                                                    t["lastError"])
        rows = []
        for host, job in HOSTS.items():
            pool, url, error = scraped.get(host, ("-", "-", "not a target"))
            got_job, value = up.get(host, ("-", "-"))
            scheme = urllib.parse.urlsplit(url).scheme if url != "-" else "-"
            ok = (got_job == JOB and value == "1" and pool == job
                  and scheme == ("https" if host == TLS_HOST else "http"))
            rows.append((host, pool, scheme, got_job, value, error or "-", "ok" if ok else "FAIL"))
            self.failures.check(ok, "target %s: up=%s job=%s pool=%s scheme=%s error=%r" % (
                host, value, got_job, pool, scheme, error))
        others = sorted(set(up) - set(HOSTS))
        self.failures.check(not others, "up has unexpected instances %s" % others)
        self.rows["targets"] = (("instance", "scrape job", "scheme", "job", "up", "last error",
                                 "verdict"), rows)

    def check_recordings(self):
        rows = []
        for name in self.recordings():
            if name.startswith("job:"):
                jobs = sorted({s["metric"].get("job") for s in self.series(name)})
                ok = jobs == [JOB] and not self.instances(name) - {None}
                rows.append((name, "job=" + ",".join(jobs) if jobs else "none", "ok" if ok
                             else "FAIL"))
                self.failures.check(ok, "%s: jobs %s, want one series for job=%s"
                                    % (name, jobs, JOB))
                continue
            got = self.instances('count by (instance, job) (%s{job="%s"})' % (name, JOB))
            ok = got == set(HOSTS)
            rows.append((name, " ".join(h if h in got else "-" for h in HOSTS),
                         "ok" if ok else "FAIL"))
            self.failures.check(ok, "%s: series for %s, want %s"
                                % (name, sorted(i or "?" for i in got), sorted(HOSTS)))
        self.rows["recording rules"] = (("rule", "instances with a series", "verdict"), rows)

    def check_inputs(self):
        rows = []
        for group in self.shipped["groups"]:
            for rule in group["rules"]:
                if "alert" not in rule:
                    continue
                for name in sorted(metric_names(rule["expr"])):
                    got = self.instances("count by (instance) (%s)" % name)
                    if name in ALERT_STATE:
                        verdict = "alert state"
                    elif got == set(HOSTS):
                        verdict = "all"
                    elif not got:
                        verdict = "none"
                    else:
                        verdict = "FAIL"
                        self.failures.add("%s reads %s, which only %s have" % (
                            rule["alert"], name, sorted(i or "?" for i in got)))
                    rows.append((rule["alert"], name, "" if name in ALERT_STATE else
                                 " ".join(h if h in got else "-" for h in HOSTS), verdict))
        self.rows["alerting rules' inputs"] = (("alert", "input", "instances with series",
                                                "verdict"), rows)

    def firing(self, alertname, **labels):
        matchers = "".join(',%s="%s"' % kv for kv in labels.items())
        return self.instances('ALERTS{alertstate="firing",alertname="%s"%s}'
                              % (alertname, matchers))

    def check_alerts(self):
        rows = []
        for alertname in UNIT_ALERTS:
            labels = {"name": FAILED_UNIT} if alertname == "SystemdUnitFailed" else {}
            wait_until(ALERT_WAIT, lambda: self.firing(alertname, **labels) == set(HOSTS))
            got = self.firing(alertname, **labels)
            ok = got == set(HOSTS)
            rows.append(("unit failed", alertname, " ".join(h if h in got else "-" for h in HOSTS),
                         "%.0f s" % (time.time() - self.unit_failed), "ok" if ok else "FAIL"))
            self.failures.check(ok, "%s fired for %s, want all of %s within %.0f s" % (
                alertname, sorted(got), sorted(HOSTS), ALERT_WAIT))

        started = time.time()
        stop(self.exporters[TLS_HOST])
        wait_until(ALERT_WAIT, lambda: TLS_HOST in self.firing("UnitscopeDown"))
        got = self.firing("UnitscopeDown", job=JOB)
        ok = got == {TLS_HOST}
        rows.append(("%s stopped" % TLS_HOST, "UnitscopeDown",
                     " ".join(h if h in got else "-" for h in HOSTS),
                     "%.0f s" % (time.time() - started), "ok" if ok else "FAIL"))
        self.failures.check(ok, "UnitscopeDown fired for %s, want %s only" % (sorted(got),
                                                                              TLS_HOST))
        self.rows["alerts"] = (("fault", "alert", "firing for", "seen after", "verdict"), rows)

    def checks(self):
        # First: a failed unit gives instance:systemd_units_failed:count its series, and its
        # alerts' `for:` runs while the rate rules get two samples in their window.
        self.unit_failed = time.time()
        systemd_run(FAILED_UNIT, command=["/bin/false"])
        self.failures.check(wait_until(60, self.recorded_everywhere),
                            "not every recording rule has every host within 60 s")
        self.check_targets()
        self.check_recordings()
        self.check_inputs()
        self.check_alerts()


def print_table(title, header, rows):
    print("\n%s:" % title)
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  " + "  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exporter", required=True, help="the unitscope binary to start")
    parser.add_argument("--prometheus-root", required=True,
                        help="folder with usr/bin/prometheus (scripts/fetch-prometheus)")
    args = parser.parse_args()
    if not os.environ.get("SANDBOX_MANAGER_PID"):
        print("check_fleet_alerts: run inside scripts/real-host-sandbox (SANDBOX_MANAGER_PID is "
              "not set)", file=sys.stderr)
        return 2
    if not shutil.which("systemd-run") or not shutil.which("openssl"):
        print("check_fleet_alerts: skipped: needs systemd-run and openssl")
        return 77

    failures = Failures()
    started = time.time()
    workdir = tempfile.mkdtemp(prefix="check-fleet-alerts.", dir=os.environ.get("SANDBOX_DIR"))
    run = Run(args, workdir, failures)
    try:
        if run.start():
            run.checks()
    finally:
        run.dns.stopping.set()
        for proc in [*run.exporters.values(), *reversed(run.procs)]:
            stop(proc)
        for log in run.logs:
            log.close()
        if failures.items:
            for name in ["prometheus/prometheus.log",
                         *("%s/exporter.out" % h for h in HOSTS)]:
                path = os.path.join(workdir, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        print("--- %s ---\n%s" % (name, f.read()[-3000:]))
        shutil.rmtree(workdir, ignore_errors=True)

    print("fleet.yml with %s; the rules' durations divided by the alerts run's factor (5m are %s)"
          % (", ".join("%s on %s" % (h, j) for h, j in HOSTS.items()), scale_duration("5m")))
    for title, (header, rows) in run.rows.items():
        print_table(title, header, rows)
    print("\nrun: %.0f s (set-up of the sandbox not counted)" % (time.time() - started))
    for item in failures.items:
        print("FAIL: " + item)
    print("check_fleet_alerts: %s" % ("FAILED (%d)" % len(failures.items) if failures.items
                                      else "all checks passed"))
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main())
