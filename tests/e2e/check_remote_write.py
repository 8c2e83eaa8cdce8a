#!/usr/bin/env python3
"""The first way a fleet outgrows one Prometheus server (docs/prometheus.md): a Prometheus in
agent mode scrapes unitscope, keeps no database of its own, and remote-writes every sample to a
central Prometheus started with its remote-write receiver. Debian's server (unpacked by
scripts/fetch-prometheus, never installed) plays both parts, on loopback inside the sandbox.

The central server's query API must return the exporter's series: the same series, and so the
same count, as a direct scrape of the exporter, the unit states with the same values, and the
target up.

Meant to run inside scripts/real-host-sandbox (DBUS_SYSTEM_BUS_ADDRESS set). Exit status 0 when
everything holds, 1 otherwise.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_exposition import (  # noqa: E402
    Failures, parse_exposition, scrape, series_set, wait_listening)

EXPORTER = ("127.0.0.1", 9078)
AGENT_PORT = 9092
CENTRAL_PORT = 9093
JOB = "unitscope"
# Series Prometheus adds to every target by itself; the agent forwards them too.
SYNTHETIC = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
             "scrape_samples_post_metric_relabeling", "scrape_series_added"}

AGENT_CONFIG = """\
global:
  scrape_interval: 2s
  scrape_timeout: 2s
scrape_configs:
  - job_name: %s
    static_configs:
      - targets: ['%s:%d']
remote_write:
  - url: http://127.0.0.1:%d/api/v1/write
    queue_config:
      batch_send_deadline: 1s
""" % (JOB, EXPORTER[0], EXPORTER[1], CENTRAL_PORT)
# The central server scrapes nothing itself: everything it holds came by remote write.
CENTRAL_CONFIG = "global:\n  scrape_interval: 1m\n"


def start(binary, name, config, flags, workdir):
    folder = os.path.join(workdir, name)
    os.makedirs(folder)
    path = os.path.join(folder, "prometheus.yml")
    with open(path, "w") as f:
        f.write(config)
    log = open(os.path.join(folder, "prometheus.log"), "wb")
    proc = subprocess.Popen([binary, "--config.file=" + path, "--log.level=warn", *flags],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            cwd=folder)
    return proc, log


def query(expr):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (CENTRAL_PORT, urllib.parse.urlencode(
        {"query": expr}))
    with urllib.request.urlopen(url, timeout=30) as response:
        reply = json.load(response)
    if reply.get("status") != "success":
        raise RuntimeError("%s: %s" % (expr, reply))
    return reply["data"]["result"]


def received():
    """(series set without job and instance, {unit state series: value}, up values) as the
    central server has them."""
    series, states, up = set(), {}, []
    for item in query('{job="%s"}' % JOB):
        labels = dict(item["metric"])
        name = labels.pop("__name__")
        labels.pop("job", None)
        labels.pop("instance", None)
        key = (name, tuple(sorted(labels.items())))
        value = float(item["value"][1])
        if name == "up":
            up.append(value)
        if name in SYNTHETIC:
            continue
        series.add(key)
        if name == "systemd_unit_state":
            states[key] = value
    return series, states, up


def direct():
    """The same, from a scrape of the exporter; Prometheus keeps no label with an empty value."""
    _, _, body, _, _ = scrape("http://%s:%d/metrics" % EXPORTER)
    families = parse_exposition(body, Failures())
    series = {(name, tuple(p for p in labels if p[1] != ""))
              for name, labels in series_set(families)}
    states = {("systemd_unit_state", tuple(sorted(labels.items()))): value
              for labels, _, value in families.get("systemd_unit_state", {"samples": []})
              ["samples"]}
    return series, states


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exporter", required=True, help="the unitscope binary to start")
    parser.add_argument("--prometheus-root", required=True,
                        help="folder with usr/bin/prometheus (scripts/fetch-prometheus)")
    parser.add_argument("--timeout", type=float, default=90)
    args = parser.parse_args()
    if not os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"):
        print("check_remote_write: DBUS_SYSTEM_BUS_ADDRESS is not set (run inside the sandbox)",
              file=sys.stderr)
        return 2
    prometheus = os.path.join(args.prometheus_root, "usr/bin/prometheus")
    failures = []
    figures = {}
    workdir = tempfile.mkdtemp(prefix="check-remote-write.", dir=os.environ.get("SANDBOX_DIR"))
    procs, logs = [], []
    try:
        config = os.path.join(workdir, "unitscope.yaml")
        with open(config, "w") as f:
            f.write("log:\n  log_path: %s\n" % os.path.join(workdir, "unitscope.log"))
        out = open(os.path.join(workdir, "exporter.out"), "wb")
        logs.append(out)
        exporter = subprocess.Popen([args.exporter, "-c", config], stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(exporter)
        if not wait_listening(*EXPORTER, exporter, 60):
            failures.append("the exporter does not listen on %s:%d" % EXPORTER)
            return finish(failures, figures)

        for name, text, flags in (
                ("central", CENTRAL_CONFIG,
                 ["--web.enable-remote-write-receiver",
                  "--web.listen-address=127.0.0.1:%d" % CENTRAL_PORT,
                  "--storage.tsdb.path=" + os.path.join(workdir, "central", "data")]),
                ("agent", AGENT_CONFIG,
                 ["--enable-feature=agent", "--web.listen-address=127.0.0.1:%d" % AGENT_PORT,
                  "--storage.agent.path=" + os.path.join(workdir, "agent", "wal")])):
            proc, log = start(prometheus, name, text, flags, workdir)
            procs.append(proc)
            logs.append(log)

        # Poll until what arrived matches a scrape taken just before; units are idle here, so
        # the two settle on the same series within a few scrapes.
        started = time.monotonic()
        deadline = started + args.timeout
        got = want = (set(), {})
        up = []
        while time.monotonic() < deadline:
            try:
                want = direct()
                got_series, got_states, up = received()
                got = (got_series, got_states)
            except (OSError, RuntimeError, ValueError):
                pass
            if got == want and want[0] and up:
                break
            time.sleep(1)
        figures["seconds until the series arrived"] = round(time.monotonic() - started, 1)
        figures["series in a direct scrape"] = len(want[0])
        figures["series received"] = len(got[0])
        if got[0] != want[0]:
            failures.append("the central server has %d series, a direct scrape %d: %s only "
                            "there, %s only in the scrape" % (
                                len(got[0]), len(want[0]), sorted(got[0] - want[0])[:3],
                                sorted(want[0] - got[0])[:3]))
        elif got[1] != want[1]:
            failures.append("unit states differ: %s" % sorted(
                set(got[1].items()) ^ set(want[1].items()))[:3])
        if up != [1.0]:
            failures.append("up on the central server: %s" % up)
        for proc in procs:
            if proc.poll() is not None:
                failures.append("%s ended early with status %s" % (proc.args[0],
                                                                    proc.returncode))
        return finish(failures, figures)
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for log in logs:
            log.close()
        if failures:
            for name in ("agent", "central"):
                path = os.path.join(workdir, name, "prometheus.log")
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        print("--- prometheus (%s) log ---\n%s" % (name, f.read()[-3000:]))
        shutil.rmtree(workdir, ignore_errors=True)


def finish(failures, figures):
    print("figures: " + ", ".join("%s: %s" % item for item in figures.items()))
    for item in failures:
        print("FAIL: " + item)
    print("check_remote_write: %s" % ("FAILED (%d)" % len(failures) if failures
                                      else "all checks passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
