#!/usr/bin/env python3
"""A real Prometheus scrapes unitscope: Debian's server (unpacked by scripts/fetch-prometheus,
never installed) runs twice inside the sandbox, once asking for the text format and once with
native histograms on, which asks for the delimited protocol-buffer format first. Through its
HTTP API this checks that the target is up with no error, that the samples scraped equal the
exposition's count, that a few families carry the values busctl reads, and that both formats
give the same series, help texts and types. `promtool check metrics` lints the exposition: its
only accepted finding is a "_total" name typed gauge.

The exporter runs with resource_accounting, the manager_state, unit_details and unit_pressure
groups and exporter_metrics on.
Its resource families are compared with busctl's reads of every service, scope and slice taken
right before and right after one scrape: CPU time and IO bytes only grow, so the scraped value
must lie between the two reads; memory moves both ways and is allowed 10% (at least 256 KiB)
beyond them; a unit that systemd reports with all 64 bits set must have no sample. Every query of every panel of docs/dashboards/unitscope.json is
evaluated by the Prometheus (instant query API) and must succeed, and every metric name in it
must be in the exposition, be one Prometheus adds itself, or be a resource family for which
systemd accounts no unit at all (as in this sandbox, where the user manager has no cgroup
controllers). Every family of the two opt-in groups must be exported, and the four manager
families must carry what `busctl get-property` reads on the manager before or after the scrape.

Then two more exporters serve TLS from a web configuration file, one asking for a password
(basic auth), one for a client certificate from a test CA (both made with openssl here), and a
third Prometheus scrapes both with tls_config and basic_auth: each target must be up with no
error, and its samples and series must equal its own exposition's, fetched over TLS.

Meant to run inside scripts/real-host-sandbox (DBUS_SYSTEM_BUS_ADDRESS set). Exit status 0 when
everything holds, 1 otherwise (every failure listed).
"""

import argparse
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_exposition import (  # noqa: E402
    ALL_ONES, FAMILIES, RESOURCE_FAMILIES, RESOURCE_UNIT_KINDS, Failures, busctl, get_all,
    list_units, parse_exposition, resolved_statistics, scrape, selected, series_set,
    wait_listening)
import monitoring_stack  # noqa: E402

DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "..", "..", "docs", "dashboards", "unitscope.json")
# What Grafana puts in place of its variables when it runs a panel's query.
DASHBOARD_VARIABLES = {"$__rate_interval": "1m", "$__interval": "15s", "$__range": "1h",
                       "$job": ".*", "$instance": ".*", "$manager": ".*"}
PROMQL_WORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and",
                "or", "unless", "offset", "inf", "nan"}

EXPORTER = ("127.0.0.1", 9078)
PROXY = ("127.0.0.1", 9079)
# job -> (Prometheus port, extra flags, the start of the Content-Type it must be answered with)
JOBS = {
    "text": (9090, [], "text/plain; version=0.0.4;"),
    "protobuf": (9091, ["--enable-feature=native-histograms"],
                 "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                 "encoding=delimited;"),
}
# job -> (exporter port, the web configuration's client part, Prometheus's client part, which
# follows the ca_file line of its tls_config)
SECURE_JOBS = {
    "tls_basic_auth": (9443,
                       "basic_auth_users:\n  prometheus: \"{hash}\"\n",
                       "    basic_auth:\n      username: prometheus\n"
                       "      password_file: {folder}/password\n"),
    "tls_client_cert": (9444,
                        "  client_auth_type: RequireAndVerifyClientCert\n"
                        "  client_ca_file: {folder}/ca.pem\n"
                        "  client_allowed_sans: [prometheus.test]\n",
                        "      cert_file: {folder}/client.pem\n"
                        "      key_file: {folder}/client.key\n"),
}
SECURE_PROMETHEUS_PORT = 9092
CERT_SCRIPT = r"""set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
key ca
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
leaf() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$2" "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem"
}
leaf server IP:127.0.0.1 serverAuth
leaf client DNS:prometheus.test clientAuth
"""
# Series Prometheus adds to every target by itself.
SYNTHETIC = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
             "scrape_samples_post_metric_relabeling", "scrape_series_added"}
# Opt-in groups switched on here: each of their families must be exported.
OPT_IN_GROUPS = {
    "systemd.manager_state": {"systemd_manager_state", "systemd_failed_units",
                              "systemd_queued_jobs", "systemd_version_info"},
    "systemd.unit_details": {"systemd_unit_sub_state", "systemd_unit_result",
                             "systemd_service_main_exit_status", "systemd_units"},
    "exporter_metrics": {"process_cpu_seconds_total", "process_resident_memory_bytes",
                         "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                         "process_start_time_seconds", "unitscope_build_info",
                         "unitscope_scrape_collector_duration_seconds",
                         "unitscope_scrape_collector_success", "unitscope_dbus_calls_total",
                         "unitscope_http_requests_total", "unitscope_scrapes_in_flight"},
}
# The pressure figures, wherever the kernel keeps pressure stall information; the memory
# controller's two only where it is in the cgroup v2 hierarchy (not on a hybrid host).
if os.path.exists("/proc/pressure/cpu"):
    OPT_IN_GROUPS["systemd.unit_pressure"] = {"systemd_unit_pressure_waiting_seconds_total",
                                              "systemd_unit_pressure_stalled_seconds_total"}
MEMORY_CONTROLLER_FAMILIES = {"systemd_unit_oom_kills_total", "systemd_unit_memory_max_bytes"}
# promtool's one accepted finding: the metric design types every family gauge, counts included.
ACCEPTED_LINT = re.compile(r'^(\S+) non-counter metrics should not have "_total" suffix$')
# Families whose values stay put while the sandbox is idle, checked against busctl:
# family -> (unit suffix, interface kind, property, skip the all-ones value)
STEADY_UNIT_FAMILIES = {
    "systemd_unit_tasks_max": (".service", "Service", "TasksMax", True),
    "systemd_service_restart_total": (".service", "Service", "NRestarts", False),
    "systemd_socket_accepted_connections_total": (".socket", "Socket", "NAccepted", False),
    "systemd_socket_current_connections": (".socket", "Socket", "NConnections", False),
    "systemd_socket_refused_connections_total": (".socket", "Socket", "NRefused", False),
}
RESOLVED_MEMBERS = {
    "systemd_resolved_current_cache_size": ("CacheStatistics", 0),
    "systemd_resolved_cache_hits_total": ("CacheStatistics", 1),
    "systemd_resolved_cache_misses_total": ("CacheStatistics", 2),
    "systemd_resolved_transactions_total": ("TransactionStatistics", 1),
    "systemd_resolved_dnssec_bogus_total": ("DNSSECStatistics", 2),
}


# ------------------------------------------------------------------------------------------
# A pass-through proxy in front of the exporter that notes which format each job was served.

class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.seen = {}  # job -> {"accept": set, "content_type": set, "scrapes": int}

    def note(self, job, accept, content_type):
        with self.lock:
            entry = self.seen.setdefault(job, {"accept": set(), "content_type": set(),
                                               "scrapes": 0})
            entry["accept"].add(accept)
            entry["content_type"].add(content_type)
            entry["scrapes"] += 1


def start_proxy(recorder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):  # noqa: N802 (the library's name)
            job, _, rest = self.path.lstrip("/").partition("/")
            conn = http.client.HTTPConnection(*EXPORTER, timeout=30)
            try:
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() in ("accept", "accept-encoding", "user-agent")}
                conn.request("GET", "/" + rest, headers=headers)
                reply = conn.getresponse()
                body = reply.read()
            except OSError as e:
                self.send_error(502, str(e))
                return
            finally:
                conn.close()
            recorder.note(job, self.headers.get("Accept", ""), reply.getheader("Content-Type"))
            try:
                self.send_response(reply.status)
                for key in ("Content-Type", "Content-Encoding"):
                    if reply.getheader(key):
                        self.send_header(key, reply.getheader(key))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass  # Prometheus gave up on a scrape past its timeout; it counts that itself.

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(PROXY, Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ------------------------------------------------------------------------------------------
# Prometheus.

def prometheus_config(job):
    return (
        "global:\n"
        "  scrape_interval: 2s\n"
        "  scrape_timeout: 2s\n"
        "scrape_configs:\n"
        f"  - job_name: {job}\n"
        f"    metrics_path: /{job}/metrics\n"
        "    static_configs:\n"
        f"      - targets: ['{PROXY[0]}:{PROXY[1]}']\n")


def start_prometheus(binary, job, workdir):
    port, flags, _ = JOBS[job]
    return monitoring_stack.start_prometheus(binary, os.path.join(workdir, "prometheus-" + job),
                                             prometheus_config(job), port, flags)


def api(port, path, **params):
    url = "http://127.0.0.1:%d/api/v1/%s" % (port, path)
    if params:
        url += "?" + urllib.parse.urlencode(params)
    with urllib.request.urlopen(url, timeout=30) as response:
        reply = json.load(response)
    if reply.get("status") != "success":
        raise RuntimeError("%s: %s" % (path, reply))
    return reply["data"]


def query(port, expr):
    return api(port, "query", query=expr)["result"]


def target_state(port, job):
    targets = [t for t in api(port, "targets", state="active")["activeTargets"]
               if t["labels"].get("job") == job]
    return targets[0] if targets else None


def wait_scraped(port, job, recorder, scrapes, timeout):
    """Waits until the job's target is up with no error after at least `scrapes` scrapes."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = target_state(port, job)
        except (OSError, RuntimeError, ValueError):
            last = None
        done = recorder.seen.get(job, {}).get("scrapes", 0)
        if last and last["health"] == "up" and last["lastError"] == "" and done >= scrapes:
            return last
        time.sleep(0.25)
    return last


def series_of(port, job):
    """name -> {label tuple (without job and instance): value} of the job's latest samples."""
    out = {}
    for item in query(port, '{job="%s"}' % job):
        labels = dict(item["metric"])
        name = labels.pop("__name__")
        if name in SYNTHETIC:
            continue
        labels.pop("job", None)
        labels.pop("instance", None)
        out.setdefault(name, {})[tuple(sorted(labels.items()))] = float(item["value"][1])
    return out


def metadata_of(port, job):
    items = api(port, "targets/metadata", match_target='{job="%s"}' % job)
    return {m["metric"]: (m["type"], m["help"]) for m in items}


# ------------------------------------------------------------------------------------------
# The checks.

def check_promtool(promtool, body, failures):
    run = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                         text=True, timeout=120)
    findings = [line.strip() for line in (run.stdout + run.stderr).splitlines() if line.strip()]
    accepted, other = [], []
    for line in findings:
        m = ACCEPTED_LINT.match(line)
        if m and m.group(1).endswith("_total") and FAMILIES.get(m.group(1)):
            accepted.append(m.group(1))
        else:
            other.append(line)
    for line in other:
        failures.add("promtool check metrics: %s" % line)
    # promtool names every "_total" family typed gauge, and only those.
    present_total = {n for n, family in parse_exposition(body, Failures()).items()
                     if n.endswith("_total") and family["type"] == "gauge"}
    failures.check(set(accepted) == present_total,
                   "promtool named %s as gauges with _total, the exposition has %s" % (
                       sorted(accepted), sorted(present_total)))
    verdict = "%d findings, all accepted (_total typed gauge: %d families)" % (
        len(findings), len(accepted)) if not other else "%d findings not accepted" % len(other)
    return verdict


def unit_values(units, names):
    """family -> {unit name: expected value} for the steady families, read with busctl."""
    out = {family: {} for family in STEADY_UNIT_FAMILIES}
    for name in names:
        path = units[name]["path"]
        for family, (suffix, kind, prop, skip_all_ones) in STEADY_UNIT_FAMILIES.items():
            if not name.endswith(suffix):
                continue
            props = get_all("org.freedesktop.systemd1", path, "org.freedesktop.systemd1." + kind)
            entry = props.get(prop)
            if entry is None or (skip_all_ones and entry[1] == ALL_ONES):
                continue
            out[family][name] = float(entry[1])
    return out


def check_values(series, job, units, expected, resolved_reads, failures):
    where = "[%s]" % job
    for family, wants in expected.items():
        got = {dict(labels).get("name"): v for labels, v in series.get(family, {}).items()}
        for name, want in wants.items():
            failures.check(got.get(name) == want, "%s %s{name=%s} = %s, busctl reads %s" % (
                where, family, name, got.get(name), want))
    state = series.get("systemd_unit_state", {})
    for name in sorted(selected(units)):
        active = units[name]["active"]
        for labels, value in state.items():
            labels = dict(labels)
            if labels.get("name") == name:
                want = 1.0 if labels["state"] == active else 0.0
                failures.check(value == want, "%s systemd_unit_state{name=%s,state=%s} = %s, "
                               "ListUnits says %s" % (where, name, labels["state"], value, active))
    for family, (stat, member) in RESOLVED_MEMBERS.items():
        wants = [float(r[stat][1][member]) for r in resolved_reads if stat in r]
        got = list(series.get(family, {}).values())
        if failures.check(len(got) == 1, "%s %s: %d series" % (where, family, len(got))):
            failures.check(got[0] in wants, "%s %s = %s, busctl reads %s" % (
                where, family, got[0], wants))


MANAGER_PROPERTIES = ("SystemState", "NFailedUnits", "NJobs", "Version")


def manager_properties():
    """property -> value of the manager's four state properties, one busctl read each."""
    out = {}
    for prop in MANAGER_PROPERTIES:
        reply = busctl("get-property", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                       "org.freedesktop.systemd1.Manager", prop)
        out[prop] = reply[0]["data"]
    return out


def check_manager(series, job, reads, failures):
    """The manager families against busctl's reads taken before and after the scrapes."""
    where = "[%s]" % job
    states = {dict(l)["state"]: v for l, v in series.get("systemd_manager_state", {}).items()}
    current = sorted(s for s, v in states.items() if v == 1.0)
    wants = sorted({r["SystemState"] for r in reads})
    failures.check(len(current) == 1 and current[0] in wants,
                   "%s systemd_manager_state is 1 for %s, busctl reads %s" % (where, current, wants))
    failures.check(set(MANAGER_STATES) <= set(states),
                   "%s systemd_manager_state has %s" % (where, sorted(states)))
    for family, prop in (("systemd_failed_units", "NFailedUnits"),
                         ("systemd_queued_jobs", "NJobs")):
        got = list(series.get(family, {}).values())
        wants = sorted({float(r[prop]) for r in reads})
        failures.check(len(got) == 1 and got[0] in wants,
                       "%s %s = %s, busctl reads %s" % (where, family, got, wants))
    versions = [dict(l).get("version") for l in series.get("systemd_version_info", {})]
    wants = sorted({r["Version"] for r in reads})
    failures.check(len(versions) == 1 and versions[0] in wants,
                   "%s systemd_version_info{version=%s}, busctl reads %s" % (
                       where, versions, wants))


MANAGER_STATES = ("initializing", "starting", "running", "degraded", "maintenance", "stopping",
                  "offline", "unknown")


def exporter_config(workdir):
    path = os.path.join(workdir, "unitscope.yaml")
    with open(path, "w") as f:
        f.write("log:\n  log_path: %s\nsystemd:\n  resource_accounting: true\n"
                "  manager_state: true\n  unit_details: true\n  unit_pressure: true\n"
                "exporter_metrics: true\n"
                % os.path.join(workdir, "unitscope.log"))
    return path


def bcrypt_hash(password):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))


def fetch_tls(port, folder, job):
    """The exposition of a secure exporter, fetched as its Prometheus job does."""
    context = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
    headers = {}
    if job == "tls_client_cert":
        context.load_cert_chain(os.path.join(folder, "client.pem"),
                                os.path.join(folder, "client.key"))
    else:
        with open(os.path.join(folder, "password")) as f:
            token = "prometheus:" + f.read()
        import base64
        headers["Authorization"] = "Basic " + base64.b64encode(token.encode()).decode()
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=120)
    try:
        connection.request("GET", "/metrics", headers=headers)
        response = connection.getresponse()
        return response.status, response.read().decode("utf-8")
    finally:
        connection.close()


def check_secure(exporter, prometheus, workdir, procs, logs, failures, figures):
    """Prometheus scrapes exporters that ask for a password and for a client certificate."""
    folder = os.path.join(workdir, "secure")
    os.makedirs(folder)
    with open(os.path.join(folder, "make-certs.sh"), "w") as f:
        f.write(CERT_SCRIPT)
    made = subprocess.run(["sh", os.path.join(folder, "make-certs.sh"), folder],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if not failures.check(made.returncode == 0, "openssl: %s" % made.stdout[-2000:]):
        return
    password = "scrape-" + os.urandom(8).hex()
    with open(os.path.join(folder, "password"), "w") as f:
        f.write(password)
    jobs = ""
    for job, (port, web_part, prometheus_part) in SECURE_JOBS.items():
        web = os.path.join(folder, job + "-web.yml")
        with open(web, "w") as f:
            f.write("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                    + web_part.format(hash=bcrypt_hash(password), folder=folder))
        config = os.path.join(folder, job + ".yaml")
        with open(config, "w") as f:
            f.write("port: %d\nweb_config_file: %s\nlog:\n  log_path: %s\n"
                    "systemd:\n  resource_accounting: true\n"
                    % (port, web, os.path.join(folder, job + ".log")))
        out = open(os.path.join(folder, job + ".out"), "wb")
        logs.append(out)
        proc = subprocess.Popen([exporter, "-c", config], stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(proc)
        if not failures.check(wait_listening("127.0.0.1", port, proc, 60),
                              "[%s] the exporter does not listen on %d" % (job, port)):
            return
        jobs += ("  - job_name: %s\n"
                 "    scheme: https\n"
                 "    tls_config:\n"
                 "      ca_file: %s/ca.pem\n" % (job, folder)
                 + prometheus_part.format(folder=folder)
                 + "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % port)
    prometheus_folder = os.path.join(workdir, "prometheus-secure")
    os.makedirs(prometheus_folder)
    config = os.path.join(prometheus_folder, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\nscrape_configs:\n" + jobs)
    log = open(os.path.join(prometheus_folder, "prometheus.log"), "wb")
    logs.append(log)
    procs.append(subprocess.Popen(
        [prometheus, "--config.file=" + config,
         "--storage.tsdb.path=" + os.path.join(prometheus_folder, "data"),
         "--web.listen-address=127.0.0.1:%d" % SECURE_PROMETHEUS_PORT, "--log.level=warn"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=prometheus_folder))

    for job, (port, _, _) in SECURE_JOBS.items():
        deadline = time.monotonic() + 90
        state = None
        while time.monotonic() < deadline:
            try:
                state = target_state(SECURE_PROMETHEUS_PORT, job)
            except (OSError, RuntimeError, ValueError):
                state = None
            if state and state["health"] == "up" and state["lastError"] == "":
                break
            time.sleep(0.25)
        if not failures.check(state is not None and state["health"] == "up"
                              and state["lastError"] == "",
                              "[%s] target not up without error: %s" % (job, state)):
            continue
        figures["%s scrape seconds" % job] = round(state["lastScrapeDuration"], 3)
        status, body = fetch_tls(port, folder, job)
        failures.check(status == 200, "[%s] fetched over TLS: status %d" % (job, status))
        families = parse_exposition(body, failures)
        samples = sum(len(f["samples"]) for f in families.values())
        scraped = [float(r["value"][1]) for r in
                   query(SECURE_PROMETHEUS_PORT, 'scrape_samples_scraped{job="%s"}' % job)]
        failures.check(scraped == [float(samples)],
                       "[%s] scrape_samples_scraped %s, the exposition has %d samples" % (
                           job, scraped, samples))
        exposed = {(name, tuple(p for p in labels if p[1] != ""))
                   for name, labels in series_set(families)}
        ingested = {(name, labels) for name, values in
                    series_of(SECURE_PROMETHEUS_PORT, job).items() for labels in values}
        figures["series ingested (%s)" % job] = len(ingested)
        failures.check(ingested == exposed,
                       "[%s] series differ from the exposition's: %s only there, %s only in "
                       "Prometheus" % (job, sorted(exposed - ingested)[:3],
                                       sorted(ingested - exposed)[:3]))


def resource_reads(units, names):
    """unit name -> {property: value} for the resource properties, in one busctl call each."""
    props = [row[2] for row in RESOURCE_FAMILIES.values()]
    out = {}
    for name in names:
        kind = RESOURCE_UNIT_KINDS[name.rsplit(".", 1)[-1]]
        try:
            reply = busctl("get-property", "org.freedesktop.systemd1", units[name]["path"],
                           "org.freedesktop.systemd1." + kind, *props)
        except subprocess.CalledProcessError:
            continue  # gone between the list and the read
        out[name] = {p: r["data"] for p, r in zip(props, reply) if r.get("type") == "t"}
    return out


def check_resources(units, failures, figures):
    """Scrapes once between two busctl reads; returns the resource families that systemd
    accounts for no unit at all."""
    names = sorted(n for n in selected(units) if n.rsplit(".", 1)[-1] in RESOURCE_UNIT_KINDS)
    before = resource_reads(units, names)
    _, _, body, _, _ = scrape("http://%s:%d/metrics" % EXPORTER)
    after = resource_reads(units, names)
    families = parse_exposition(body, Failures())
    compared, absent, unaccounted = 0, 0, set()
    for family, (_, _, prop, scale) in RESOURCE_FAMILIES.items():
        got = {s[0].get("name"): s[2] for s in families.get(family, {"samples": []})["samples"]}
        accounted = False
        for name in names:
            if name not in before or name not in after:
                continue
            b, a = before[name].get(prop), after[name].get(prop)
            if b == ALL_ONES and a == ALL_ONES:
                absent += 1
                failures.check(name not in got, "%s{name=%s} = %s, busctl reads all 64 bits set"
                               % (family, name, got.get(name)))
                continue
            accounted = True
            if b is None or a is None or ALL_ONES in (a, b) or name not in got:
                continue  # accounting switched between the reads, or the unit went
            compared += 1
            value = got[name] * scale
            low, high = min(a, b), max(a, b)
            if prop == "MemoryCurrent":
                slack = max(0.1 * high, 256 * 1024)
                low, high = low - slack, high + slack
            failures.check(low - 1 <= value <= high + 1,
                           "%s{name=%s} = %s, busctl reads %s before and %s after the scrape"
                           % (family, name, got[name], b, a))
        if not accounted:
            unaccounted.add(family)
    figures["resource values compared"] = compared
    figures["resource values systemd does not account"] = absent
    return unaccounted


def metric_names(expr):
    """The metric names of a PromQL expression: what is left after strings, label matchers,
    ranges, grouping clauses, functions, keywords and numbers."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', " ", expr)
    text = re.sub(r"\{[^}]*\}|\[[^\]]*\]", " ", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    names = set()
    for m in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", text):
        rest = text[m.end():].lstrip()
        word = m.group(0)
        if rest.startswith("(") or word.lower() in PROMQL_WORDS:
            continue
        if m.start() > 0 and (text[m.start() - 1].isdigit() or text[m.start() - 1] == "."):
            continue  # a number's exponent or a duration's unit
        names.add(word)
    return names


def dashboard_queries(path):
    with open(path) as f:
        dashboard = json.load(f)
    out = []

    def walk(panels):
        for panel in panels:
            for target in panel.get("targets", []):
                if target.get("expr"):
                    out.append((panel.get("title", "?"), target["expr"]))
            walk(panel.get("panels", []))

    walk(dashboard.get("panels", []))
    for variable in dashboard.get("templating", {}).get("list", []):
        query_text = variable.get("definition") or ""
        m = re.fullmatch(r"label_values\((.*),\s*\w+\)", query_text)
        if m:
            out.append(("variable " + variable["name"], m.group(1)))
    return out


def check_dashboard(port, exposed, unaccounted, failures, figures):
    queries = dashboard_queries(DASHBOARD)
    for group, names in sorted(OPT_IN_GROUPS.items()):
        missing = sorted(names - exposed)
        failures.check(not missing, "%s is on, but %s not exported" % (group, missing))
    known = exposed | unaccounted | SYNTHETIC
    failures.check(queries, "no panel query in %s" % DASHBOARD)
    for title, expr in queries:
        grafana = expr
        for variable, value in DASHBOARD_VARIABLES.items():
            expr = expr.replace(variable, value)
        try:
            query(port, expr)
        except urllib.error.HTTPError as e:
            failures.add("dashboard panel %r: %s: %s" % (title, grafana, e.read()[:300]))
        except (OSError, RuntimeError, ValueError) as e:
            failures.add("dashboard panel %r: %s: %s" % (title, grafana, e))
        for name in metric_names(expr):
            failures.check(name in known,
                           "dashboard panel %r uses %s, which the exposition does not have"
                           % (title, name))
    figures["dashboard queries"] = len(queries)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exporter", required=True, help="the unitscope binary to start")
    parser.add_argument("--prometheus-root", required=True,
                        help="folder with usr/bin/prometheus and usr/bin/promtool")
    parser.add_argument("--scrapes", type=int, default=3,
                        help="scrapes each Prometheus makes before the checks")
    parser.add_argument("--timeout", type=float, default=90)
    args = parser.parse_args()
    if not os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"):
        print("check_prometheus: DBUS_SYSTEM_BUS_ADDRESS is not set (run inside the sandbox)",
              file=sys.stderr)
        return 2
    prometheus = os.path.join(args.prometheus_root, "usr/bin/prometheus")
    promtool = os.path.join(args.prometheus_root, "usr/bin/promtool")

    failures = Failures()
    workdir = tempfile.mkdtemp(prefix="check-prometheus.", dir=os.environ.get("SANDBOX_DIR"))
    procs, logs = [], []
    recorder = Recorder()
    proxy = None
    figures = {}
    started = time.monotonic()
    try:
        exporter_out = open(os.path.join(workdir, "exporter.out"), "wb")
        logs.append(exporter_out)
        exporter = subprocess.Popen([args.exporter, "-c", exporter_config(workdir)],
                                    stdout=exporter_out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(exporter)
        if not wait_listening(*EXPORTER, exporter, 60):
            failures.add("the exporter does not listen on %s:%d" % EXPORTER)
            return finish(failures, figures, workdir)
        proxy = start_proxy(recorder)
        for job in JOBS:
            proc, log = start_prometheus(prometheus, job, workdir)
            procs.append(proc)
            logs.append(log)

        targets = {}
        for job, (port, _, _) in JOBS.items():
            state = wait_scraped(port, job, recorder, args.scrapes, args.timeout)
            targets[job] = state
            if not failures.check(state is not None and state["health"] == "up"
                                  and state["lastError"] == "",
                                  "[%s] target not up without error: %s" % (job, state)):
                continue
            figures["%s scrape seconds" % job] = round(state["lastScrapeDuration"], 3)
        if failures.items:
            return finish(failures, figures, workdir)

        # The exposition and its lint.
        _, _, body, _, _ = scrape("http://%s:%d/metrics" % EXPORTER)
        families = parse_exposition(body, failures)
        samples = sum(len(f["samples"]) for f in families.values())
        figures["samples exported"] = samples
        figures["promtool"] = check_promtool(promtool, body, failures)

        units = list_units()
        figures["units seen"] = len(units)
        resolved_before = resolved_statistics()
        manager_before = manager_properties()
        expected = unit_values(units, sorted(selected(units)))
        for job, (port, _, content_type) in JOBS.items():
            # The samples of the last scrape, compared with a count taken close to it.
            scraped = [float(r["value"][1]) for r in
                       query(port, 'scrape_samples_scraped{job="%s"}' % job)]
            failures.check(scraped == [float(samples)],
                           "[%s] scrape_samples_scraped %s, the exposition has %d samples" % (
                               job, scraped, samples))
            seen = recorder.seen.get(job, {})
            served = seen.get("content_type", set())
            failures.check(served and all((t or "").startswith(content_type) for t in served),
                           "[%s] served as %s (Accept %s), expected %s..." % (
                               job, served, seen.get("accept"), content_type))
            ups = query(port, 'count_over_time(up{job="%s"}[10m])' % job)
            good = query(port, 'sum_over_time(up{job="%s"}[10m])' % job)
            if ups and good:
                figures["%s scrapes up" % job] = "%s of %s" % (good[0]["value"][1],
                                                               ups[0]["value"][1])
        resolved_after = resolved_statistics()
        manager_after = manager_properties()
        figures["manager state (busctl)"] = manager_after["SystemState"]

        series = {job: series_of(port, job) for job, (port, _, _) in JOBS.items()}
        # Prometheus keeps no label whose value is empty (mount_type="" and the like).
        exposed = {(name, tuple(p for p in labels if p[1] != ""))
                   for name, labels in series_set(families)}
        for job, by_name in series.items():
            figures["series ingested (%s)" % job] = sum(len(v) for v in by_name.values())
            check_values(by_name, job, units, expected, [resolved_before, resolved_after],
                         failures)
            check_manager(by_name, job, [manager_before, manager_after], failures)
            flat = {(name, labels) for name, values in by_name.items() for labels in values}
            failures.check(flat == exposed,
                           "[%s] series differ from the exposition's: %s only there, %s only "
                           "in Prometheus" % (job, sorted(exposed - flat)[:3],
                                              sorted(flat - exposed)[:3]))
        failures.check(set(series["text"]) == set(series["protobuf"]),
                       "the two formats give other families")
        text_series = {(n, l) for n, v in series["text"].items() for l in v}
        proto_series = {(n, l) for n, v in series["protobuf"].items() for l in v}
        failures.check(text_series == proto_series, "the two formats give other series: %s" % (
            sorted(text_series ^ proto_series)[:5]))

        meta = {job: metadata_of(port, job) for job, (port, _, _) in JOBS.items()}
        exposition_meta = {name: (fam["type"], fam["help"]) for name, fam in families.items()}
        for job, got in meta.items():
            failures.check(got == exposition_meta, "[%s] help texts or types differ: %s" % (
                job, sorted(set(got.items()) ^ set(exposition_meta.items()))[:5]))
        figures["families"] = len(families)

        unaccounted = check_resources(units, failures, figures)
        unaccounted |= MEMORY_CONTROLLER_FAMILIES - set(families)
        check_dashboard(JOBS["text"][0], set(families), unaccounted, failures, figures)
        check_secure(args.exporter, prometheus, workdir, procs, logs, failures, figures)
        figures["seconds"] = round(time.monotonic() - started, 1)
        return finish(failures, figures, workdir)
    finally:
        if proxy is not None:
            proxy.shutdown()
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
        if failures.items:
            for job in list(JOBS) + ["secure"]:
                path = os.path.join(workdir, "prometheus-" + job, "prometheus.log")
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        print("--- prometheus (%s) log ---\n%s" % (job, f.read()[-3000:]))
        shutil.rmtree(workdir, ignore_errors=True)


def finish(failures, figures, workdir):
    print("figures: " + ", ".join("%s: %s" % item for item in figures.items()))
    for item in failures.items[:100]:
        print("FAIL: " + item)
    if len(failures.items) > 100:
        print("FAIL: ... and %d more" % (len(failures.items) - 100))
    print("check_prometheus: %s" % ("FAILED (%d)" % len(failures.items) if failures.items
                                    else "all checks passed"))
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main())
