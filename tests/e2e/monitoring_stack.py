"""Debian's Prometheus and Alertmanager (unpacked by scripts/fetch-prometheus and
scripts/fetch-alertmanager, never installed) started on loopback for the end-to-end checks."""

import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_prometheus(binary, folder, config_text, port, flags=()):
    """Prometheus on 127.0.0.1:port with config_text as its configuration, its data and log in
    folder; (process, open log file)."""
    os.makedirs(folder, exist_ok=True)
    config = os.path.join(folder, "prometheus.yml")
    with open(config, "w") as f:
        f.write(config_text)
    log = open(os.path.join(folder, "prometheus.log"), "wb")
    proc = subprocess.Popen(
        [binary, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(folder, "data"),
         "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn", *flags],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=folder)
    return proc, log


def start_alertmanager(root, config, folder, port):
    """Alertmanager on 127.0.0.1:port, clustering off; (process, open log file). Debian's build
    reads its default templates from /usr/share/prometheus/alertmanager/, which the unpacked
    package has under its own folder: it runs in a private mount namespace with that usr/share
    over /usr/share (root only)."""
    log = open(os.path.join(folder, "alertmanager.log"), "wb")
    proc = subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount --bind "$0" /usr/share && exec "$@"', os.path.join(root, "usr", "share"),
         os.path.join(root, "usr", "bin", "prometheus-alertmanager"), "--config.file=" + config,
         "--storage.path=" + folder, "--web.listen-address=127.0.0.1:%d" % port,
         "--cluster.listen-address=", "--log.level=warn"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return proc, log


def wait_ready(base_url, proc, timeout):
    """Waits until GET base_url/-/ready answers; False when proc ends or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            urllib.request.urlopen(base_url + "/-/ready", timeout=2).close()
            return True
        except (OSError, urllib.error.URLError):
            if proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.2)


def stop(proc, timeout=30):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
