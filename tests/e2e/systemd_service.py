#!/usr/bin/env python3
"""unitscope as a service of a real systemd manager (the user manager of
scripts/real-host-sandbox), driven with `systemctl --user`:

- a .socket unit holds the port; the first connection starts the service, which answers on the
  handed-over socket; after `systemctl --user stop unitscope.service` the socket still holds the
  port and the next connection starts the service again;
- a graceful stop exits 0 and logs the stop lines;
- `systemctl --user reload` reaches the exporter as SIGHUP and it serves on;
- Type=notify with TimeoutStartSec=5s: `systemctl --user start` returns once the port answers,
  and StatusText names what is served;
- WatchdogSec=3s: a stopped exporter is killed and restarted; with the manager's bus daemon
  stopped (scrapes hang), a healthy exporter, even one stopped for a moment, is not.

Outside the sandbox it starts one (root only; exit status 77 when it cannot).
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
PORT = 9078
BASE = f"http://127.0.0.1:{PORT}"
SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "real-host-sandbox")


def log(text):
    print(f"systemd_service: {text}", flush=True)


def ctl(*args, check=True):
    done = subprocess.run(["systemctl", "--user", "--no-pager", *args], capture_output=True,
                          text=True, timeout=60)
    if check and done.returncode != 0:
        raise RuntimeError(f"systemctl --user {' '.join(args)}: {done.returncode} "
                           f"{done.stdout}{done.stderr}")
    return done


def show(unit, prop):
    return ctl("show", "-p", prop, "--value", unit).stdout.strip()


def fetch(path, timeout=10.0):
    try:
        with urllib.request.urlopen(BASE + path, timeout=timeout) as reply:
            return reply.status
    except urllib.error.HTTPError as error:
        return error.code
    except OSError:
        return None


def port_open():
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", PORT)) == 0


def wait_until(seconds, predicate):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def bus_daemon_pid(manager_pid):
    """The manager's bus: the dbus-daemon among its children."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if name == "dbus-daemon" and ppid == manager_pid:
            return int(entry)
    return None


class Result:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, ok, text, detail=""):
        if ok:
            self.passed += 1
            log(f"ok: {text}")
        else:
            self.failed += 1
            log(f"FAILED: {text}" + (f" ({detail})" if detail else ""))
        return ok


def write_units(exporter, workdir):
    unit_dir = os.path.join(os.environ["SANDBOX_CONFIG_HOME"], "systemd", "user")
    os.makedirs(unit_dir, exist_ok=True)
    config = os.path.join(workdir, "unitscope.yaml")
    log_path = os.path.join(workdir, "unitscope.log")
    with open(config, "w") as f:
        f.write(f"log:\n  log_path: {log_path}\naddress: 127.0.0.1\nport: {PORT}\n")
    bus = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    with open(os.path.join(unit_dir, "unitscope.service"), "w") as f:
        f.write(f"""[Service]
Type=notify
ExecStart={exporter} --config={config}
ExecReload=/bin/kill -HUP $MAINPID
Environment=DBUS_SYSTEM_BUS_ADDRESS={bus}
TimeoutStartSec=5s
WatchdogSec=3s
TimeoutAbortSec=1s
Restart=on-failure
RestartSec=100ms
StandardOutput=append:{workdir}/stdout
""")
    with open(os.path.join(unit_dir, "unitscope.socket"), "w") as f:
        f.write(f"[Socket]\nListenStream=127.0.0.1:{PORT}\n")
    ctl("daemon-reload")
    return log_path


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def socket_activation(result, log_path, workdir):
    ctl("start", "unitscope.socket")
    result.check(show("unitscope.socket", "SubState") == "listening",
                 "the socket unit listens")
    result.check(show("unitscope.service", "ActiveState") == "inactive",
                 "the service is not started by the socket alone")
    result.check(fetch("/healthz") == 200, "the first connection is answered")
    result.check(show("unitscope.service", "ActiveState") == "active",
                 "the first connection started the service")
    first_pid = int(show("unitscope.service", "MainPID"))
    stdout = read(os.path.join(workdir, "stdout"))
    result.check(f"Listening and serving unitscope on [http://127.0.0.1:{PORT}]" in stdout,
                 "the listening line names the handed-over socket", stdout[-300:])
    result.check(show("unitscope.service", "StatusText") ==
                 f"Serving on http://127.0.0.1:{PORT}", "StatusText names what is served",
                 show("unitscope.service", "StatusText"))

    before = read(log_path).count("service received signal: hangup, reloading")
    ctl("reload", "unitscope.service")
    result.check(wait_until(10, lambda: read(log_path).count(
        "service received signal: hangup, reloading") > before),
        "systemctl reload reaches the exporter as SIGHUP")
    result.check(int(show("unitscope.service", "MainPID")) == first_pid and
                 fetch("/healthz") == 200, "after the reload the same process serves on")

    ctl("stop", "unitscope.service")
    result.check(show("unitscope.service", "Result") == "success" and
                 show("unitscope.service", "ExecMainStatus") == "0",
                 "the graceful stop exits 0",
                 f'{show("unitscope.service", "Result")} {show("unitscope.service", "ExecMainStatus")}')
    text = read(log_path)
    result.check(all(line in text for line in ("Stopping Server", "Server gracefully stopped",
                                               "Exit exporter server completed")),
                 "the stop lines are logged", text[-400:])
    result.check(show("unitscope.socket", "SubState") == "listening" and
                 show("unitscope.service", "ActiveState") == "inactive",
                 "after the service stopped the socket still listens")
    result.check(port_open(), "and holds the port")
    result.check(fetch("/healthz") == 200, "the next connection is answered")
    second = show("unitscope.service", "MainPID")
    result.check(show("unitscope.service", "ActiveState") == "active" and
                 second not in ("0", str(first_pid)), "it started the service again")
    ctl("stop", "unitscope.socket", "unitscope.service")


def notify_start(result):
    started = time.monotonic()
    done = ctl("start", "unitscope.service", check=False)
    took = time.monotonic() - started
    answered = fetch("/healthz", timeout=2) == 200
    result.check(done.returncode == 0, "systemctl start succeeds", done.stderr)
    result.check(answered, "the port answers as soon as systemctl start returns")
    log(f"systemctl start took {took:.2f}s")
    result.check(show("unitscope.service", "StatusText") == f"Serving on http://127.0.0.1:{PORT}",
                 "StatusText names the bound address", show("unitscope.service", "StatusText"))


def restarts():
    return int(show("unitscope.service", "NRestarts") or 0)


def watchdog(result):
    pid = int(show("unitscope.service", "MainPID"))
    count = restarts()
    # Healthy for longer than the watchdog interval: no restart.
    time.sleep(4)
    result.check(int(show("unitscope.service", "MainPID")) == pid and restarts() == count,
                 "a healthy exporter outlives the 3 s watchdog")

    # The bus daemon stopped: every scrape hangs until its deadline, the server still answers.
    bus = bus_daemon_pid(int(os.environ["SANDBOX_MANAGER_PID"]))
    if result.check(bus is not None, "the manager's bus daemon is found"):
        os.kill(bus, signal.SIGSTOP)
        try:
            for _ in range(3):
                threading.Thread(target=fetch, args=("/metrics", 30.0), daemon=True).start()
            time.sleep(1)
            os.kill(pid, signal.SIGSTOP)
            time.sleep(0.5)
            os.kill(pid, signal.SIGCONT)
            time.sleep(6)
            result.check(int(show("unitscope.service", "MainPID")) == pid and restarts() == count,
                         "with the bus hung and a short stop, the exporter is not restarted",
                         f"restarts {count} -> {restarts()}")
            result.check(fetch("/healthz", timeout=5) == 200,
                         "with the bus hung, /healthz still answers")
        finally:
            os.kill(bus, signal.SIGCONT)

    # The exporter stopped: no pings, systemd kills and restarts it.
    os.kill(pid, signal.SIGSTOP)
    stopped = time.monotonic()
    restarted = wait_until(15, lambda: show("unitscope.service", "MainPID") not in ("0", str(pid))
                           and show("unitscope.service", "ActiveState") == "active")
    took = time.monotonic() - stopped
    result.check(restarted and restarts() == count + 1,
                 f"a stopped exporter is restarted by the watchdog (after {took:.1f}s)",
                 f'{show("unitscope.service", "Result")} restarts {restarts()}')
    result.check(took < 3 + 1 + 3, "within the watchdog window and the abort timeout")
    result.check(fetch("/healthz") == 200, "the restarted exporter answers")
    try:
        os.kill(pid, signal.SIGCONT)
    except OSError:
        pass
    ctl("stop", "unitscope.service")


def run_inside(exporter):
    result = Result()
    with_workdir = os.path.join(os.environ["SANDBOX_DIR"], "unitscope-service")
    os.makedirs(with_workdir, exist_ok=True)
    log_path = write_units(exporter, with_workdir)
    try:
        socket_activation(result, log_path, with_workdir)
        notify_start(result)
        watchdog(result)
    finally:
        ctl("stop", "unitscope.socket", "unitscope.service", check=False)
    log(f"{result.passed} passed, {result.failed} failed")
    return 0 if result.failed == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--units", type=int, default=20, help="units the sandbox generates")
    args = parser.parse_args()
    exporter = os.path.abspath(args.exporter)
    if os.environ.get("SANDBOX_MANAGER_PID"):
        return run_inside(exporter)
    if os.geteuid() != 0:
        print("systemd_service: skipped: needs root (runs scripts/real-host-sandbox)")
        return SKIP
    inner = [sys.executable, os.path.abspath(__file__), "--exporter", exporter]
    return subprocess.run([SANDBOX, "--units", str(args.units), "run", "--", *inner]).returncode


if __name__ == "__main__":
    sys.exit(main())
