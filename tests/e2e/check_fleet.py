#!/usr/bin/env python3
"""The fleet example (docs/prometheus/fleet.yml) in a real Prometheus: its file-based discovery
reads a target file holding hosts that a careless `instance` relabelling merges, two listed by
address (127.0.0.2:9078 and 127.0.0.3:9078) and two of the same short name in different domains
(web-1.dc-a.test and web-1.dc-b.test, mapped to 127.0.0.4 and 127.0.0.5 by an /etc/hosts
bind-mounted in a private mount namespace). Every host runs a small static responder that names
its own address in its one sample.

The shipped file, with its intervals shortened, must give each host its own `instance` (the host
without the port) and its own series. A second job with the relabelling the file used to have
(regex '([^.:]+).*') runs beside it and must merge the hosts: the proof that the fixture shows
the fault.

Two more hosts are listed in the file's folders for secured hosts: 127.0.0.6 serves TLS and asks
for a password (the unitscope-tls job), 127.0.0.7 also asks for a client certificate
(unitscope-client-cert), with a CA, certificates and password made for the run and put where the
file expects them. Both must be scraped and carry job="unitscope" like the plain hosts: one job
label whichever way a host is scraped.

Runs itself in private mount and network namespaces (root only; exit status 77 elsewhere), so
every address is on the namespace's own loopback. Exit status 0 when everything holds, 1
otherwise.
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INSIDE = "UNITSCOPE_FLEET_NAMESPACES"
PORT = 9078
PROMETHEUS = 9090
# target in the file -> loopback address it reaches, and the instance the fleet example gives it
HOSTS = {
    "127.0.0.2:9078": ("127.0.0.2", "127.0.0.2"),
    "127.0.0.3:9078": ("127.0.0.3", "127.0.0.3"),
    "web-1.dc-a.test:9078": ("127.0.0.4", "web-1.dc-a.test"),
    "web-1.dc-b.test:9078": ("127.0.0.5", "web-1.dc-b.test"),
}
# secured target -> (folder of its target file, whether it asks for a client certificate)
SECURED = {
    "127.0.0.6:9078": ("tls", False),
    "127.0.0.7:9078": ("client-cert", True),
}
PASSWORD = "fleet-check-password"
OLD_RELABEL = """
  - job_name: old-relabel
    scrape_timeout: 2s
    file_sd_configs:
      - files: ['targets/*.yml']
    relabel_configs:
      - source_labels: [__address__]
        regex: '([^.:]+).*'
        target_label: instance
        replacement: '$1'
"""


def enter_namespaces():
    """Re-runs this script in private mount and network namespaces with loopback up."""
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "ip", "openssl")):
        print("check_fleet: skipped: needs root, unshare, ip and openssl")
        return 77
    probe = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print("check_fleet: skipped: no private namespaces: %s" % probe.stderr.strip())
        return 77
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(["unshare", "-m", "-n", "--propagation", "private",
                           sys.executable, *sys.argv], env=env).returncode


def private_hosts(workdir):
    path = os.path.join(workdir, "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost\n")
        for target, (address, _) in HOSTS.items():
            host = target.rsplit(":", 1)[0]
            if host != address:
                f.write("%s %s\n" % (address, host))
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


def make_credentials(folder, workdir, addresses):
    """A CA, a server certificate for the secured hosts' addresses (IPs), Prometheus's client
    certificate and the password file, as fleet.yml names them (unitscope/ beside it); the
    server's CA, certificate and key in workdir."""
    creds = os.path.join(folder, "unitscope")
    os.makedirs(creds)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=workdir)

    def issue(name, subject, extensions):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", subject, "-keyout", name + ".key", "-out", name + ".csr")
        with open(os.path.join(workdir, name + ".ext"), "w") as f:
            f.write(extensions)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt")

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "2", "-subj", "/CN=fleet-check-ca", "-keyout", "ca.key", "-out", "ca.crt")
    issue("server", "/CN=fleet-check-host", "subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
          % ",".join("IP:" + a for a in addresses))
    issue("prometheus", "/CN=prometheus",
          "subjectAltName=DNS:prometheus.test\nextendedKeyUsage=clientAuth\n")
    for name in ("ca.crt", "prometheus.crt", "prometheus.key"):
        shutil.copy(os.path.join(workdir, name), os.path.join(creds, name))
    with open(os.path.join(creds, "password"), "w") as f:
        f.write(PASSWORD)
    return os.path.join(workdir, "ca.crt"), os.path.join(workdir, "server.crt"), \
        os.path.join(workdir, "server.key")


def start_responder(address, tls=None, client_cert=False):
    """A host answering its one sample; with tls=(ca, cert, key) over TLS, and then only to
    the fleet's password (and client certificate, when asked)."""
    body = ("# HELP fleet_responder_info The loopback address that answered.\n"
            "# TYPE fleet_responder_info gauge\n"
            'fleet_responder_info{address="%s"} 1\n' % address).encode()
    login = "Basic " + base64.b64encode(("prometheus:" + PASSWORD).encode()).decode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the library's name)
            if tls and self.headers.get("Authorization") != login:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="fleet"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((address, PORT), Handler)
    server.daemon_threads = True
    if tls:
        ca, cert, key = tls
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if client_cert:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(ca)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def layout(workdir):
    """The shipped configuration beside the rules it names, with a target file of the hosts."""
    folder = os.path.join(workdir, "prometheus")
    os.makedirs(os.path.join(folder, "targets"))
    shutil.copytree(os.path.join(REPO, "docs", "rules"), os.path.join(workdir, "rules"))
    with open(os.path.join(REPO, "docs", "prometheus", "fleet.yml")) as f:
        config = f.read()
    for key, value in (("scrape_interval: 30s", "scrape_interval: 1s"),
                       ("evaluation_interval: 30s", "evaluation_interval: 1s"),
                       ("scrape_timeout: 10s", "scrape_timeout: 1s")):
        if key not in config:
            raise RuntimeError("fleet.yml has no %r to shorten" % key)
        config = config.replace(key, value)
    with open(os.path.join(folder, "fleet.yml"), "w") as f:
        f.write(config + OLD_RELABEL.replace("2s", "1s"))
    with open(os.path.join(folder, "targets", "hosts.yml"), "w") as f:
        f.write("- targets: [%s]\n  labels:\n    role: test\n"
                % ", ".join("'%s'" % t for t in HOSTS))
    for target, (kind, _) in SECURED.items():
        os.makedirs(os.path.join(folder, "targets", kind))
        with open(os.path.join(folder, "targets", kind, "hosts.yml"), "w") as f:
            f.write("- targets: ['%s']\n  labels:\n    role: test\n" % target)
    return folder


def query(expr):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (PROMETHEUS, urllib.parse.urlencode(
        {"query": expr}))
    with urllib.request.urlopen(url, timeout=10) as response:
        reply = json.load(response)
    return reply["data"]["result"]


def wait_for(check, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except OSError:
            result = None
        if result or time.monotonic() > deadline:
            return result
        time.sleep(0.5)


def run(prometheus_root, timeout):
    failures = []
    workdir = tempfile.mkdtemp(prefix="check-fleet.")
    servers, proc, log = [], None, None
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        private_hosts(workdir)
        servers = [start_responder(address) for address, _ in HOSTS.values()]
        folder = layout(workdir)
        tls = make_credentials(folder, workdir, [t.rsplit(":", 1)[0] for t in SECURED])
        for target, (_, client_cert) in SECURED.items():
            servers.append(start_responder(target.rsplit(":", 1)[0], tls, client_cert))
        log = open(os.path.join(workdir, "prometheus.log"), "wb")
        proc = subprocess.Popen(
            [os.path.join(prometheus_root, "usr/bin/prometheus"),
             "--config.file=" + os.path.join(folder, "fleet.yml"),
             "--storage.tsdb.path=" + os.path.join(workdir, "data"),
             "--web.listen-address=127.0.0.1:%d" % PROMETHEUS, "--log.level=warn"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=folder)

        # Each host answers, under its own instance, with its own address.
        want = {instance: address for address, instance in HOSTS.values()}
        want.update((t.rsplit(":", 1)[0],) * 2 for t in SECURED)
        got = {}

        def fleet_scraped():
            got.clear()
            for item in query('fleet_responder_info{job="unitscope"}'):
                got.setdefault(item["metric"].get("instance"), set()).add(
                    item["metric"]["address"])
            ups = query('up{job="unitscope"} == 1')
            return len(got) == len(want) and len(ups) == len(want)

        wait_for(fleet_scraped, timeout)
        if got != {instance: {address} for instance, address in want.items()}:
            failures.append("fleet example: instance -> answering address %s, want %s"
                            % (got, want))
        roles = {item["metric"].get("role") for item in query('up{job="unitscope"}')}
        if roles != {"test"}:
            failures.append("the target file's labels are lost: role %s" % roles)
        others = {item["metric"].get("job") for item in query('up{job=~"unitscope-.+"}')}
        if others:
            failures.append("secured hosts scraped under their jobs' own names %s, not as "
                            "job=\"unitscope\"" % sorted(others))

        # The old relabelling on the same file: four hosts, two instances.
        def old_scraped():
            url = "http://127.0.0.1:%d/api/v1/targets?state=active" % PROMETHEUS
            with urllib.request.urlopen(url, timeout=10) as response:
                targets = [t for t in json.load(response)["data"]["activeTargets"]
                           if t["labels"].get("job") == "old-relabel"]
            return len(targets) == len(HOSTS) and all(t["health"] == "up" for t in targets)

        wait_for(old_scraped, timeout)
        time.sleep(2)  # a target's health is set before its samples are committed
        merged = {item["metric"].get("instance")
                  for item in query('count by (instance) (up{job="old-relabel"})')}
        if merged != {"127", "web-1"}:
            failures.append("the old relabelling gives the instances %s, expected the hosts to "
                            "merge into 127 and web-1" % sorted(merged))
        print("check_fleet: instances %s; the old relabelling: %s" % (
            sorted(got), sorted(merged)))
    finally:
        for server in servers:
            server.shutdown()
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if log is not None:
            log.close()
            if failures:
                with open(log.name, errors="replace") as f:
                    print("--- prometheus log ---\n%s" % f.read()[-3000:])
        shutil.rmtree(workdir, ignore_errors=True)
    for item in failures:
        print("FAIL: " + item)
    print("check_fleet: %s" % ("FAILED (%d)" % len(failures) if failures
                               else "all checks passed"))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--prometheus-root", required=True,
                        help="folder with usr/bin/prometheus (scripts/fetch-prometheus)")
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    if not os.environ.get(INSIDE):
        return enter_namespaces()
    return run(args.prometheus_root, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
