#!/usr/bin/env python3
"""Breaks what unitscope depends on while a scraper scrapes it in a loop, one fault after another,
against the real systemd user manager and systemd-resolved of scripts/real-host-sandbox:

  manager_stopped    SIGSTOP of the manager for a few seconds, then SIGCONT
  manager_stopped_long  SIGSTOP of the manager for 10 s while Prometheus-like scrapes with a 4 s
                     timeout come every second: each is answered 200 within 4.5 s, and the
                     exporter's threads and descriptors stay bounded
  unit_churn         transient units started and stopped in a loop (between list and reads)
  resolved_killed    systemd-resolved killed, restarted here after a while
  log_read_only      the log directory read-only       (the log is rotated before every line,
  log_removed        the log file removed               so every line touches the directory;
  log_full           the log file system full           the process is stopped under the fault;
                                                        a removed file is made again, said once)
  bus_stopped        SIGSTOP of the bus daemon: a scrape with a 10 s timeout is answered 200
                     within 10 s, one without the header (30 s by default) within 30 s
  bus_killed         the bus daemon killed (the manager's socket starts it again)
  manager_killed     the manager killed mid-scrape; after a while a new manager (with a new
                     bus, the sandbox's units and resolved) is started here

For each: every scrape is answered (200, or 500 from a failed gather), the process stays alive,
the right standard-output and log lines appear, and after the fault the next scrape has every
family of the first one again. A scrape that straddles a stop counts by its answer.

  fault_injection.py --exporter PATH [--seconds N] [--units N] [--only NAME,...]

Outside the sandbox it starts one (root only; exit status 77 when it cannot).
"""

import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
HOST_PORT = "127.0.0.1:9078"
URL = f"http://{HOST_PORT}/metrics"
# A scrape that takes longer than this is counted as "other" and reported, not waited for.
SCRAPE_TIMEOUT = 60.0
# The long stop: how long, how often Prometheus scrapes meanwhile, with what timeout, and how much
# later than that timeout an answer may come.
LONG_STOP_SECONDS = 10.0
PROMETHEUS_TIMEOUT = 4.0
PROMETHEUS_SLACK = 0.5
# The stopped bus: the scrape timeouts sent, None for a scrape without the header (the exporter's
# default of 30 s), and how long the bus stays stopped (longer than the longest of them).
BUS_STOP_TIMEOUTS = (10.0, None)
BUS_STOP_SECONDS = 32.0
DEFAULT_SCRAPE_TIMEOUT = 30.0
# How long a fault may take to heal before the run calls it not recovered.
RECOVERY_TIMEOUT = 40.0
SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "real-host-sandbox")

# The collectors' one-line failure reports (standard output only).
FAILURE_LINE = re.compile(
    r"(couldn't get dbus connection: |could not get list of systemd units from dbus: |"
    r"could not get boot stage timestamps from dbus: |"
    r"Error connecting to system bus: |Error getting (cache|transaction|DNSSEC) statistics: ).+")
SERVER_LINE = re.compile(r"Listening and serving \S+ on \[http://[^\]]+\]|"
                         r"(Shutting down server\.\.\.)+")
RESOLVED_DOWN = re.compile(r"Error getting cache statistics: .+")
# A kill in the middle of a collection fails whichever statistic was being read.
RESOLVED_LINE = re.compile(r"Error getting (cache|transaction|DNSSEC) statistics: .+")
LOG_FAILURE = "Failed to write to log, "
# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer builds report.
SANITIZER = re.compile(r"ERROR: \w+Sanitizer|runtime error: ")


def log(text):
    print(f"fault_injection: {text}", flush=True)


# --------------------------------------------------------------------------------------------
# The exporter and its outputs.

class Exporter:
    """The exporter with a configuration file; its output goes to files in workdir, one pair per
    start. Subclasses change how it is run (command()) and where it listens (url())."""

    def __init__(self, binary, config, workdir, cwd=None):
        self.binary, self.config, self.workdir, self.cwd = binary, config, workdir, cwd
        self.generation = 0
        self.proc = None

    def command(self):
        return [self.binary, "--config", self.config]

    def url(self, path):
        return f"http://{HOST_PORT}{path}"

    def start(self):
        self.generation += 1
        base = os.path.join(self.workdir, f"exporter-{self.generation}")
        self.stdout_path, self.stderr_path = base + ".stdout", base + ".stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, cwd=self.cwd)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.alive():
            try:
                with urllib.request.urlopen(self.url("/healthz"), timeout=5) as reply:
                    if reply.status == 200:
                        return True
            except (urllib.error.URLError, OSError):
                time.sleep(0.05)
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """SIGTERM; the exit status, or None when it had to be killed."""
        if not self.alive():
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def stdout_lines(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def stderr_lines(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()


def families_of(body):
    return {line.split()[2] for line in body.splitlines() if line.startswith("# TYPE ")}


Scrape = collections.namedtuple("Scrape", "start end status families error churn")


class Scraper(threading.Thread):
    """Scrapes in a loop, one scrape at a time, and keeps every result."""

    def __init__(self):
        super().__init__(daemon=True)
        self.records = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.paused = threading.Event()
        self.in_flight_since = None

    def run(self):
        while not self.stopping.is_set():
            if self.paused.is_set():
                time.sleep(0.02)
                continue
            record = scrape_once(self)
            with self.lock:
                self.records.append(record)
            time.sleep(0.02)

    def since(self, t):
        with self.lock:
            return [r for r in self.records if r.end >= t]


def scrape_once(tracker=None):
    start = time.monotonic()
    if tracker:
        tracker.in_flight_since = start
    status, families, error, churn = None, None, None, False
    try:
        with urllib.request.urlopen(URL, timeout=SCRAPE_TIMEOUT) as reply:
            body = reply.read().decode("utf-8", "replace")
            status, families, churn = reply.status, families_of(body), 'name="churn-' in body
    except urllib.error.HTTPError as e:
        status, error = e.code, e.read()[:200].decode("utf-8", "replace")
    except (urllib.error.URLError, OSError) as e:
        error = str(getattr(e, "reason", e))
    if tracker:
        tracker.in_flight_since = None
    return Scrape(start, time.monotonic(), status, families, error, churn)


# --------------------------------------------------------------------------------------------
# The sandbox's processes.

def thread_and_descriptor_counts(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def prometheus_scrape(answers, lock, timeout=PROMETHEUS_TIMEOUT):
    """One scrape as Prometheus makes it, with its timeout in the header (None: without it)."""
    start = time.monotonic()
    status = None
    headers = {} if timeout is None else {"X-Prometheus-Scrape-Timeout-Seconds": f"{timeout:g}"}
    request = urllib.request.Request(URL, headers=headers)
    try:
        wait = (timeout or DEFAULT_SCRAPE_TIMEOUT) * 3
        with urllib.request.urlopen(request, timeout=wait) as reply:
            reply.read()
            status = reply.status
    except urllib.error.HTTPError as e:
        status = e.code
    except (urllib.error.URLError, OSError):
        pass
    with lock:
        answers.append((status, time.monotonic() - start))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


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


def on_bus(name):
    return subprocess.run(["busctl", "--system", "--timeout=5", "status", name],
                          capture_output=True).returncode == 0


def wait_until(seconds, predicate):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class Resolved:
    """systemd-resolved as the sandbox started it; restarted here with the same command."""

    def __init__(self, pid, workdir):
        self.pid = pid
        self.exe = os.readlink(f"/proc/{pid}/exe")
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.argv = [a.decode() for a in f.read().split(b"\0") if a]
        with open(f"/proc/{pid}/environ", "rb") as f:
            self.env = dict(a.decode().split("=", 1) for a in f.read().split(b"\0") if b"=" in a)
        self.workdir = workdir
        self.proc = None

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)
        if self.proc:
            self.proc.wait()
        wait_until(5, lambda: not pid_alive(self.pid))

    def restart(self):
        with open(os.path.join(self.workdir, "resolved-restarted.log"), "ab") as out:
            self.proc = subprocess.Popen([self.exe, *self.argv[1:]], env=self.env, stdout=out,
                                         stderr=out, stdin=subprocess.DEVNULL, cwd="/",
                                         start_new_session=True)
        self.pid = self.proc.pid
        return wait_until(30, lambda: on_bus("org.freedesktop.resolve1"))


# --------------------------------------------------------------------------------------------
# One fault.

class Result:
    def __init__(self, name):
        self.name = name
        self.problems = []
        self.scrapes = []
        self.recovery_seconds = None
        self.notes = []

    def check(self, ok, text):
        if not ok:
            self.problems.append(text)
        return ok

    def counts(self):
        ok = sum(1 for s in self.scrapes if s.status == 200)
        failed = sum(1 for s in self.scrapes if s.status == 500)
        return len(self.scrapes), ok, failed, len(self.scrapes) - ok - failed


class Run:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.manager_pid = int(os.environ["SANDBOX_MANAGER_PID"])
        self.resolved = Resolved(int(os.environ["SANDBOX_RESOLVED_PID"]), workdir)
        self.log_dir = os.path.join(workdir, "log")
        self.log_path = os.path.join(self.log_dir, "unitscope.log")
        os.makedirs(self.log_dir, exist_ok=True)
        # A small file system of its own, to be filled up and made read-only.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs",
                        self.log_dir], check=True)
        config = os.path.join(workdir, "unitscope.yaml")
        with open(config, "w") as f:
            # A size limit of 0 rotates before every line, so every line renames in the folder.
            f.write(f'log:\n  level: debug\n  log_path: {self.log_path}\n  max_size: "0"\n')
        self.exporter = Exporter(args.exporter, config, workdir)
        self.scraper = Scraper()
        self.complete = set()
        self.results = []

    # The run as a whole ----------------------------------------------------------------------

    def start(self):
        if not self.exporter.start():
            return False
        first = scrape_once()
        self.complete = first.families or set()
        log(f"first scrape: status {first.status}, {len(self.complete)} families")
        if first.status != 200 or not {"systemd_unit_state", "systemd_boot_time_seconds",
                                       "systemd_resolved_cache_hits_total"} <= self.complete:
            log("the first scrape is not complete; nothing to compare the faults with")
            return False
        self.scraper.start()
        return True

    def fault(self, name, inject, expect_lines=None, allow_lines=None):
        """Runs inject (which returns once the fault is over) under the scraper, then waits for
        a complete scrape that started after it. expect_lines: a pattern that must show up on
        standard output meanwhile; allow_lines: what else may (default: nothing)."""
        result = Result(name)
        generation, out_mark = self.exporter.generation, len(self.exporter.stdout_lines())
        t0 = time.monotonic()
        try:
            inject(result)
        except Exception as e:  # a broken injection is a failed fault, not a dead run
            result.check(False, f"injection failed: {e!r}")
        cleared = time.monotonic()
        end = cleared

        def recovered():
            return any(s.start > cleared and s.status == 200 and s.families >= self.complete
                       for s in self.scraper.since(cleared))
        if result.check(wait_until(RECOVERY_TIMEOUT, recovered),
                        f"no complete scrape within {RECOVERY_TIMEOUT:.0f} s after the fault"):
            first = next(s for s in self.scraper.since(cleared) if s.start > cleared and
                         s.status == 200 and s.families >= self.complete)
            end = first.end
            result.recovery_seconds = end - cleared
        result.scrapes = [s for s in self.scraper.since(t0) if s.end <= end]
        result.check(len(result.scrapes) > 0, "no scrape ran during the fault")
        for s in result.scrapes:
            result.check(s.status in (200, 500),
                         f"a scrape got {s.status or 'no answer'}: {s.error}")
        result.check(self.exporter.alive(), "the exporter is no longer running")
        reports = [l for l in self.exporter.stderr_lines() if SANITIZER.search(l)]
        result.check(not reports, f"sanitizer reports: {reports[:3]}")

        if self.exporter.generation != generation:
            out_mark = 0  # restarted: all of the new process's lines
        lines = [l for l in self.exporter.stdout_lines()[out_mark:]
                 if not SERVER_LINE.fullmatch(l)]
        allowed = allow_lines or expect_lines
        for line in lines:
            result.check(bool(allowed and allowed.fullmatch(line)),
                         f"unexpected line on standard output: {line!r}")
        if expect_lines:
            result.check(any(expect_lines.fullmatch(l) for l in lines),
                         f"no line like {expect_lines.pattern!r} on standard output")
        result.notes.append(f"{len(lines)} report lines")
        self.results.append(result)
        self.report(result)
        return result

    def report(self, r):
        attempted, ok, failed, other = r.counts()
        healed = "never" if r.recovery_seconds is None else f"{r.recovery_seconds:.2f} s"
        log(f"{r.name}: scrapes attempted {attempted}, answered 200 {ok}, answered 500 "
            f"{failed}, other {other}; complete again after {healed}; {', '.join(r.notes)}")
        for p in r.problems:
            log(f"  FAIL {r.name}: {p}")

    # The faults --------------------------------------------------------------------------------

    def manager_stopped(self, result):
        # Stop while a scrape is on its way, so that one straddles the stop.
        wait_until(10, lambda: self.scraper.in_flight_since is not None)
        os.kill(self.manager_pid, signal.SIGSTOP)
        try:
            time.sleep(self.args.stop_seconds)
        finally:
            os.kill(self.manager_pid, signal.SIGCONT)
            resumed = time.monotonic()
        self._scrapes_for(0, since=resumed)
        waited = [s for s in self.scraper.since(resumed) if s.start < resumed]
        result.check(any(s.status == 200 for s in waited),
                     "no scrape that waited for the stopped manager was answered 200")
        result.notes.append(f"manager stopped {self.args.stop_seconds:.1f} s, "
                            f"{len(waited)} scrapes waited for it")

    def manager_stopped_long(self, result):
        # Only the Prometheus-like scrapes run under this stop: each gather holds a slot until
        # its own deadline at most, so one scrape a second never finds all four taken.
        self.scraper.paused.set()
        wait_until(SCRAPE_TIMEOUT, lambda: self.scraper.in_flight_since is None)
        pid = self.exporter.proc.pid
        before = thread_and_descriptor_counts(pid)
        most = before
        answers, lock, threads = [], threading.Lock(), []
        os.kill(self.manager_pid, signal.SIGSTOP)
        try:
            stop_at = time.monotonic() + LONG_STOP_SECONDS
            while time.monotonic() < stop_at:
                t = threading.Thread(target=prometheus_scrape, args=(answers, lock), daemon=True)
                t.start()
                threads.append(t)
                for _ in range(10):
                    counts = thread_and_descriptor_counts(pid)
                    if counts:
                        most = tuple(max(a, b) for a, b in zip(most, counts))
                    time.sleep(0.1)
        finally:
            os.kill(self.manager_pid, signal.SIGCONT)
            self.scraper.paused.clear()
        for t in threads:
            t.join(PROMETHEUS_TIMEOUT * 3)
        late = [(status, round(took, 2)) for status, took in answers
                if status != 200 or took > PROMETHEUS_TIMEOUT + PROMETHEUS_SLACK]
        result.check(len(answers) == len(threads), f"{len(threads) - len(answers)} scrapes "
                     "got no answer at all")
        result.check(not late, f"scrapes not answered 200 within "
                     f"{PROMETHEUS_TIMEOUT + PROMETHEUS_SLACK:g} s: {late[:5]}")
        # The gathers run on the threads the exporter started with; each holds one bus
        # connection, each scrape one HTTP connection.
        result.check(most[0] <= before[0] + 2, f"threads grew from {before[0]} to {most[0]}")
        result.check(most[1] <= before[1] + 32, f"descriptors grew from {before[1]} to {most[1]}")
        slowest = max((took for _, took in answers), default=0)
        result.notes.append(f"manager stopped {LONG_STOP_SECONDS:.0f} s, {len(answers)} "
                            f"Prometheus scrapes, slowest {slowest:.2f} s, threads "
                            f"{before[0]}->{most[0]}, descriptors {before[1]}->{most[1]}")

    def unit_churn(self, result):
        deadline = time.monotonic() + self.args.seconds
        started = stopped = failed = 0
        n = 0
        live = collections.deque()
        while time.monotonic() < deadline:
            n += 1
            unit = f"churn-{os.getpid()}-{n}.service"
            # Short lives and --collect: units come and go between a list and its reads.
            rc = subprocess.run(["systemd-run", "--user", "--quiet", "--collect", "--no-block",
                                 f"--unit={unit}", "/bin/sleep", "0.3"],
                                capture_output=True, timeout=30).returncode
            if rc == 0:
                started += 1
                live.append(unit)
            else:
                failed += 1
            if len(live) > 3:
                subprocess.run(["systemctl", "--user", "--no-block", "stop", live.popleft()],
                               capture_output=True, timeout=30)
                stopped += 1
            time.sleep(0.02)
        result.check(started > 0, "no transient unit could be started")
        seen = sum(1 for s in self.scraper.since(0) if s.churn)
        result.check(seen > 0, "no scrape saw a transient unit")
        result.notes.append(f"{started} transient units started, {stopped} stopped early, "
                            f"{failed} refused, {seen} scrapes listed some")

    def resolved_killed(self, result):
        self.resolved.kill()
        # Long enough for scrapes to find it gone.
        self._scrapes_for(self.args.seconds, since=time.monotonic())
        result.check(self.resolved.restart(), "systemd-resolved did not come back")

    def bus_stopped(self, result):
        bus = bus_daemon_pid(self.manager_pid)
        if not result.check(bus is not None, "no bus daemon under the manager"):
            return
        self.scraper.paused.set()
        wait_until(SCRAPE_TIMEOUT, lambda: self.scraper.in_flight_since is None)
        answers, lock, threads = {}, threading.Lock(), []
        os.kill(bus, signal.SIGSTOP)
        try:
            for timeout in BUS_STOP_TIMEOUTS:
                got = []
                answers[timeout] = got
                t = threading.Thread(target=prometheus_scrape, args=(got, lock, timeout),
                                     daemon=True)
                t.start()
                threads.append(t)
            time.sleep(BUS_STOP_SECONDS)
        finally:
            os.kill(bus, signal.SIGCONT)
            self.scraper.paused.clear()
        for t in threads:
            t.join(DEFAULT_SCRAPE_TIMEOUT * 3)
        for timeout, got in answers.items():
            limit = timeout or DEFAULT_SCRAPE_TIMEOUT
            name = f"{timeout:g} s timeout" if timeout else "no timeout header"
            if not result.check(len(got) == 1, f"the scrape with {name} got no answer"):
                continue
            status, took = got[0]
            result.check(status == 200 and took < limit,
                         f"the scrape with {name} was answered {status} after {took:.2f} s")
            result.notes.append(f"{name}: {status} after {took:.2f} s")

    def bus_killed(self, result):
        bus = bus_daemon_pid(self.manager_pid)
        if not result.check(bus is not None, "no bus daemon under the manager"):
            return
        wait_until(10, lambda: self.scraper.in_flight_since is not None)
        os.kill(bus, signal.SIGKILL)
        self._scrapes_for(self.args.seconds, since=time.monotonic())
        # The manager's socket starts a new bus on the next connection and the manager rejoins
        # it; resolved does not come back by itself.
        result.check(wait_until(30, lambda: on_bus("org.freedesktop.systemd1")),
                     "the manager did not come back on the new bus")
        if not on_bus("org.freedesktop.resolve1"):
            if pid_alive(self.resolved.pid):
                self.resolved.kill()
            result.check(self.resolved.restart(), "systemd-resolved did not come back")
            result.notes.append("resolved restarted")

    def manager_killed(self, result):
        bus = bus_daemon_pid(self.manager_pid)
        wait_until(10, lambda: self.scraper.in_flight_since is not None and
                   time.monotonic() - self.scraper.in_flight_since > 0.02)
        os.kill(self.manager_pid, signal.SIGKILL)
        self._scrapes_for(self.args.seconds, since=time.monotonic())
        # Bring up a new manager as the sandbox did: it listens on the bus socket anew, so the
        # orphaned bus daemon goes, and resolved joins the new bus.
        if bus and pid_alive(bus):
            os.kill(bus, signal.SIGTERM)
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        with open(os.path.join(self.workdir, "manager-restarted.log"), "ab") as out:
            manager = subprocess.Popen(["systemd", "--user"], env=env, cwd="/", stdout=out,
                                       stderr=out, stdin=subprocess.DEVNULL,
                                       start_new_session=True)
        self.manager_pid = manager.pid
        if not result.check(wait_until(30, lambda: on_bus("org.freedesktop.systemd1")),
                            "the new manager did not join the bus"):
            return
        started = subprocess.run(["systemctl", "--user", "start", "sandbox.target"],
                                 capture_output=True, timeout=60)
        result.check(started.returncode == 0, "the new manager did not start the sandbox's "
                     f"units: {started.stderr.decode(errors='replace').strip()}")
        if pid_alive(self.resolved.pid):
            self.resolved.kill()
        result.check(self.resolved.restart(), "systemd-resolved did not come back")
        result.notes.append("manager, bus and resolved started anew")

    def _scrapes_for(self, seconds, since):
        """Waits at least `seconds` and for one scrape that started after `since`."""
        time.sleep(seconds)
        wait_until(SCRAPE_TIMEOUT, lambda: any(s.start > since for s in self.scraper.since(since)))

    # Log faults: scrapes go on under the fault, then the exporter is stopped under it (its
    # shutdown lines meet the fault), and started again once the fault is over.

    def log_fault(self, name, apply, clear, expect_stderr):
        def inject(result):
            err_mark = len(self.exporter.stderr_lines())
            apply()
            try:
                time.sleep(self.args.seconds)
                self.scraper.paused.set()
                wait_until(SCRAPE_TIMEOUT, lambda: self.scraper.in_flight_since is None)
                rc = self.exporter.stop()
                result.check(rc == 0, f"the exporter ended with status {rc} after SIGTERM")
                said = self.exporter.stderr_lines()[err_mark:]
                errors = [l for l in said if l.startswith(LOG_FAILURE)]
                result.check(any(expect_stderr.search(l) for l in said),
                             f"no line matching {expect_stderr.pattern!r} on standard error "
                             f"(got {said[:3]})")
                if name == "log_removed":
                    # The logger makes the file again: nothing is lost.
                    result.check(not errors, f"log lines lost: {errors[:3]}")
                result.notes.append(f"{len(errors)} log lines lost")
            finally:
                clear()
            # Read before the restart: with a size limit that rotates every line, the restarted
            # exporter's own lines push the stop lines out of the kept files.
            logged_at_stop = self._logged()
            result.check(self.exporter.start(), "the exporter did not start again")
            self.scraper.paused.clear()
            logged = self._logged()
            result.check("Runing  unitscope" in logged,
                         "the restarted exporter's lines are not in the log")
            if name == "log_removed":
                result.check("Exit exporter server completed" in logged_at_stop,
                             "the stop lines are not in the log")
        return inject

    def _logged(self):
        text = ""
        for suffix in ("", ".1", ".2", ".3", ".4"):
            try:
                with open(self.log_path + suffix, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def read_only(self):
        subprocess.run(["mount", "--bind", self.log_dir, self.log_dir], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", self.log_dir], check=True)

    def writable(self):
        subprocess.run(["umount", self.log_dir], check=True)

    def remove_log(self):
        os.remove(self.log_path)

    def fill(self):
        # Without older files a rotation frees no space for the next line.
        for n in range(1, 5):
            try:
                os.remove(f"{self.log_path}.{n}")
            except FileNotFoundError:
                pass
        fd = os.open(os.path.join(self.log_dir, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)

    def unfill(self):
        os.remove(os.path.join(self.log_dir, "filler"))

    # ----------------------------------------------------------------------------------------

    def run_all(self, only):
        faults = [
            ("manager_stopped", lambda: self.fault("manager_stopped", self.manager_stopped)),
            ("manager_stopped_long", lambda: self.fault(
                "manager_stopped_long", self.manager_stopped_long,
                allow_lines=re.compile(r"(could not get list of systemd units from dbus|"
                                       r"could not get boot stage timestamps from dbus|"
                                       r"couldn't get dbus connection): scrape deadline "
                                       r"exceeded"))),
            ("unit_churn", lambda: self.fault("unit_churn", self.unit_churn)),
            ("resolved_killed", lambda: self.fault("resolved_killed", self.resolved_killed,
                                                   expect_lines=RESOLVED_DOWN,
                                                   allow_lines=RESOLVED_LINE)),
            ("log_read_only", lambda: self.fault("log_read_only", self.log_fault(
                "log_read_only", self.read_only, self.writable,
                re.compile(r"read-only file system")))),
            ("log_removed", lambda: self.fault("log_removed", self.log_fault(
                "log_removed", self.remove_log, lambda: None,
                re.compile(r"^Log file .* was removed; made it again$")))),
            ("log_full", lambda: self.fault("log_full", self.log_fault(
                "log_full", self.fill, self.unfill,
                re.compile(r"^Failed to write to log, write .*: no space left on device$")))),
            ("bus_stopped", lambda: self.fault("bus_stopped", self.bus_stopped,
                                               allow_lines=FAILURE_LINE)),
            ("bus_killed", lambda: self.fault("bus_killed", self.bus_killed,
                                              expect_lines=FAILURE_LINE)),
            ("manager_killed", lambda: self.fault("manager_killed", self.manager_killed,
                                                  expect_lines=re.compile(
                                                      r"could not get list of systemd units "
                                                      r"from dbus: .+"),
                                                  allow_lines=FAILURE_LINE)),
        ]
        for name, run in faults:
            if not only or name in only:
                run()
        self.scraper.stopping.set()
        self.scraper.join(SCRAPE_TIMEOUT + 5)
        rc = self.exporter.stop()
        final = Result("exit")
        final.check(rc == 0, f"the exporter ended with status {rc} after the last SIGTERM")
        for p in final.problems:
            log(f"FAIL: {p}")
        failed = sum(1 for r in self.results if r.problems) + (1 if final.problems else 0)
        return failed


def inside(args):
    workdir = os.environ.get("SANDBOX_DIR") or tempfile.mkdtemp()
    workdir = os.path.join(workdir, "faults")
    os.makedirs(workdir, exist_ok=True)
    run = Run(args, workdir)
    try:
        if not run.start():
            for path in (run.exporter.stderr_path, run.exporter.stdout_path):
                with open(path, errors="replace") as f:
                    print(f.read()[-2000:])
            return 1
        only = set(args.only.split(",")) if args.only else None
        failed = run.run_all(only)
    finally:
        if run.exporter.alive():
            run.exporter.proc.kill()
    total = len(run.results)
    print(f"fault_injection: {total - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--seconds", type=float, default=3,
                        help="how long each fault lasts (the churn, the dead services, the "
                             "broken log)")
    parser.add_argument("--stop-seconds", type=float, default=3,
                        help="how long the manager stays stopped (keep it below any D-Bus "
                             "call timeout)")
    parser.add_argument("--units", type=int, default=60, help="units the sandbox generates")
    parser.add_argument("--only", help="comma-separated fault names")
    args = parser.parse_args()
    args.exporter = os.path.abspath(args.exporter)
    if os.environ.get("SANDBOX_MANAGER_PID"):
        return inside(args)
    if os.geteuid() != 0:
        print("fault_injection: skipped: needs root (runs scripts/real-host-sandbox)")
        return SKIP
    inner = [sys.executable, os.path.abspath(__file__), "--exporter", args.exporter,
             "--seconds", str(args.seconds), "--stop-seconds", str(args.stop_seconds)]
    if args.only:
        inner += ["--only", args.only]
    return subprocess.run([SANDBOX, "--units", str(args.units), "run", "--", *inner]).returncode


if __name__ == "__main__":
    sys.exit(main())
