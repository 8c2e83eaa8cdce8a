#!/usr/bin/env python3
"""systemd.user_managers against real user managers: runs the exporter inside
scripts/real-host-sandbox --user-managers 2 and compares what it exports for the sandbox's manager
(manager="system") and for each user's own `systemd --user` (manager="user@UID") with what
systemctl reads from the same manager, as root for the system one and as the user for the user
ones. Then: the setting off, a user logging out and in again, a user manager stopped with SIGSTOP
under a short scrape timeout, and the exporter run as an unprivileged user.

Exit status: 0 when every check passes, 1 otherwise (every failure listed), 77 outside the sandbox.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_injection  # noqa: E402
from monitoring_stack import free_port  # noqa: E402

SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "real-host-sandbox")
UNIT_STATES = ["active", "activating", "deactivating", "inactive", "failed"]
MANAGER_FAMILIES = {"systemd_manager_state", "systemd_failed_units", "systemd_queued_jobs",
                    "systemd_version_info"}
# Families about the host rather than a manager: never a manager label.
HOST_FAMILY_PREFIXES = ("systemd_boot_", "systemd_watchdog_", "systemd_resolved_")
COLLECTOR = "systemd_user_managers"
SHORT_TIMEOUT = 4.0
# What the exporter may print on standard output besides a failing user manager's line.
USUAL_STDOUT = re.compile(r"Listening and serving \S+ on \[http://[^\]]+\]|"
                          r"(Shutting down server\.\.\.)+")
USER_MANAGER_LINE = re.compile(r".* for user@(\d+): .*")
NOT_ROOT_WARNING = re.compile(r"user_managers is on but the process is not root")


class Failures:
    def __init__(self):
        self.rows = []  # (step, check, detail)
        self.passed = 0

    def check(self, step, ok, what, detail=""):
        if ok:
            self.passed += 1
        else:
            self.rows.append((step, what, detail))
        return ok


def log(text):
    print("check_user_managers: " + text, flush=True)


# ------------------------------------------------------------------------------------------
# What systemctl reads of each manager.

def systemctl(manager, *args):
    """systemctl --user against MANAGER ("system" or "user@UID"), as its owner."""
    prefix = []
    if manager != "system":
        prefix = [SANDBOX, "as-user", manager.split("@")[1]]
    return subprocess.run([*prefix, "systemctl", "--user", "--no-pager", *args], check=True,
                          capture_output=True, text=True, timeout=60).stdout


def parse_show(text):
    """`systemctl show` blocks (one per unit, blank-line separated) as a list of dicts."""
    blocks, block = [], {}
    for line in text.splitlines() + [""]:
        if not line:
            if block:
                blocks.append(block)
            block = {}
            continue
        key, _, value = line.partition("=")
        block[key] = value
    return blocks


def truth(manager):
    """The manager's loaded units (name -> properties) and its own state, read as its owner."""
    listed = json.loads(systemctl(manager, "list-units", "--all", "-o", "json"))
    names = sorted(u["unit"] for u in listed
                   if u["load"] == "loaded" and not u["unit"].endswith(".device"))
    units = {}
    if names:
        props = "Id,ActiveState,TasksMax,NRestarts,ActiveEnterTimestamp"
        shown = parse_show(systemctl(manager, "show", "--timestamp=unix", "-p", props, "--",
                                     *names))
        units = {b["Id"]: b for b in shown if "Id" in b}
    state = parse_show(systemctl(manager, "show", "-p", "SystemState,NFailedUnits,NJobs,Version"))
    return {"units": units, "manager": state[0] if state else {}}


def settled(manager):
    try:
        state = systemctl(manager, "is-system-running").strip()
    except subprocess.CalledProcessError as e:
        state = e.stdout.strip()
    except subprocess.TimeoutExpired:
        return False
    return state in ("running", "degraded") and \
        systemctl(manager, "show", "-P", "NJobs").strip() == "0"


# ------------------------------------------------------------------------------------------
# The exporter and its exposition.

class Exporter(fault_injection.Exporter):
    def __init__(self, binary, folder, settings, user=None):
        """settings: the `systemd` mapping's extra lines; user: run as this UID (its own group)."""
        self.folder, self.user = folder, user
        self.port = free_port()
        os.makedirs(folder, exist_ok=True)
        self.log_path = os.path.join(folder, "unitscope.log")
        self.config = os.path.join(folder, "unitscope.yaml")
        with open(self.config, "w") as f:
            f.write("address: 127.0.0.1\nport: %d\n" % self.port)
            f.write("log:\n  level: info\n  log_path: %s\n" % self.log_path)
            f.write("systemd:\n  manager_state: true\n")
            for key, value in settings.items():
                f.write("  %s: %s\n" % (key, value))
            f.write("exporter_metrics: true\n")
        if user is not None:
            os.chmod(folder, 0o755)
            os.chown(folder, user, user)
        super().__init__(binary, self.config, folder, cwd=folder)

    def command(self):
        if self.user is None:
            return super().command()
        return ["setpriv", "--reuid=%d" % self.user, "--regid=%d" % self.user, "--clear-groups",
                *super().command()]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def scrape(self, timeout_header=None):
        """(status, seconds, samples); status None when no answer came."""
        headers = {}
        if timeout_header is not None:
            headers["X-Prometheus-Scrape-Timeout-Seconds"] = "%g" % timeout_header
        request = urllib.request.Request(self.url("/metrics"), headers=headers)
        started = time.monotonic()
        wait = 60 if timeout_header is None else timeout_header + 10
        try:
            with urllib.request.urlopen(request, timeout=wait) as reply:
                body = reply.read().decode("utf-8")
                return reply.status, time.monotonic() - started, parse_exposition(body)
        except urllib.error.HTTPError as e:
            return e.code, time.monotonic() - started, []
        except (urllib.error.URLError, OSError):
            return None, time.monotonic() - started, []

    def lines(self, name):
        """The lines of the last start's "stdout" or "stderr", or of a file in the folder."""
        path = {"stdout": getattr(self, "stdout_path", None),
                "stderr": getattr(self, "stderr_path", None)}.get(name,
                                                                   os.path.join(self.folder, name))
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()
        except (OSError, TypeError):
            return []


LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_exposition(body):
    """[(family, [(label, value), ...] in their order, value)] of every sample line."""
    samples = []
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        head, _, value = line.rpartition(" ")
        name, _, labels = head.partition("{")
        pairs = [(k, re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), v))
                 for k, v in LABEL.findall(labels)]
        samples.append((name, pairs, float(value)))
    return samples


def managed(family):
    return family.startswith("systemd_") and not family.startswith(HOST_FAMILY_PREFIXES)


def manager_of(pairs):
    return dict(pairs).get("manager")


def by_manager(samples):
    """manager -> [(family, labels without manager, value)] of the managed families."""
    out = {}
    for family, pairs, value in samples:
        if managed(family):
            rest = tuple(p for p in pairs if p[0] != "manager")
            out.setdefault(manager_of(pairs), []).append((family, rest, value))
    return out


def series(rows):
    return {(family, labels) for family, labels, _ in rows}


def collector_success(samples):
    return {dict(p).get("collector"): v for f, p, v in samples
            if f == "unitscope_scrape_collector_success"}


# ------------------------------------------------------------------------------------------
# The checks.

class Run:
    def __init__(self, args):
        self.args = args
        self.f = Failures()
        self.uids = os.environ["SANDBOX_USER_UIDS"].split()
        self.users = ["user@" + uid for uid in self.uids]
        self.managers = ["system"] + self.users
        self.folder = os.path.join(os.environ["SANDBOX_DIR"], "check-user-managers")
        self.exporters = []
        self.timings = {}
        self.first = []  # the first scrape with the setting on, which later steps compare with

    def exporter(self, name, settings, user=None):
        e = Exporter(self.args.exporter, os.path.join(self.folder, name), settings, user)
        self.exporters.append(e)
        if not self.f.check(name, e.start(), "the exporter starts and answers /healthz",
                            " | ".join((e.lines("stderr") + e.lines("stdout"))[-5:])):
            return None
        return e

    def timed(self, name, step):
        started = time.monotonic()
        try:
            step()
        finally:
            self.timings[name] = time.monotonic() - started

    def all(self):
        on = self.exporter("on", {"user_managers": "true"})
        if on is None:
            return
        self.on = on
        self.timed("setting on", self.setting_on)
        self.timed("setting off", self.setting_off)
        self.timed("log out and in", self.log_out)
        self.timed("stopped manager", self.stopped_manager)
        self.timed("not root", self.not_root)
        self.f.check("setting on", on.stop() == 0, "the exporter exits 0 on SIGTERM")
        extra = [line for line in on.lines("stdout") if not USUAL_STDOUT.fullmatch(line)
                 and not USER_MANAGER_LINE.fullmatch(line)]
        self.f.check("setting on", not extra, "stdout has only listening and user manager lines",
                     repr(extra[:3]))

    # A scrape with every manager up, compared with what each manager says before and after it.
    def setting_on(self):
        step = "setting on"
        before = {m: truth(m) for m in self.managers}
        status, _, samples = self.on.scrape()
        after = {m: truth(m) for m in self.managers}
        if not self.f.check(step, status == 200, "the scrape answers 200", "status %s" % status):
            return
        self.first = samples
        for family, pairs, _ in samples:
            keys = [k for k, _ in pairs]
            if not self.f.check(step, "manager" in keys if managed(family) else
                                "manager" not in keys, "a manager label on exactly the unit and "
                                "manager state families", "%s %s" % (family, keys)):
                break
        grouped = by_manager(samples)
        self.f.check(step, set(grouped) == set(self.managers), "one manager label per manager",
                     "got %s" % sorted(map(str, grouped)))
        for m in self.managers:
            self.compare(step, m, grouped.get(m, []), [before[m], after[m]])
        success = collector_success(samples)
        self.f.check(step, success.get(COLLECTOR) == 1.0, "collector %s succeeds" % COLLECTOR,
                     "success %s" % success.get(COLLECTOR))
        failed = sorted(c for c, v in success.items() if v != 1.0)
        self.f.check(step, not failed, "every collector succeeds", "failed: %s" % failed)
        boot = [p for f, p, _ in samples if f == "systemd_boot_time_seconds"]
        stages = [dict(p).get("stage") for p in boot]
        self.f.check(step, len(stages) == len(set(stages)), "boot stages appear once each",
                     "%d samples for %d stages" % (len(stages), len(set(stages))))

    def compare(self, step, manager, rows, truths):
        """Every loaded unit of the manager with its state and a few properties, and the
        manager's own figures, as either reading of systemctl gives them."""
        where = "%s: " % manager
        states = {}
        values = {}
        for family, labels, value in rows:
            d = dict(labels)
            if family == "systemd_unit_state":
                states.setdefault(d["name"], {})[d["state"]] = value
            elif "name" in d:
                values[(family, d["name"])] = value
            elif family in MANAGER_FAMILIES:
                values[(family, d.get("state") or d.get("version"))] = value
        wanted = [set(t["units"]) for t in truths]
        self.f.check(step, set(states) in wanted, where + "exported units = systemctl's units",
                     "missing %s, extra %s" % (sorted(wanted[-1] - set(states))[:5],
                                               sorted(set(states) - wanted[-1])[:5]))
        for name, by_state in sorted(states.items()):
            active = {t["units"].get(name, {}).get("ActiveState") for t in truths}
            got = [s for s in UNIT_STATES if by_state.get(s) == 1.0]
            if not self.f.check(step, sorted(by_state) == sorted(UNIT_STATES) and len(got) == 1
                                and got[0] in active, where + "unit states = systemctl's",
                                "%s: exported %s, systemctl %s" % (name, got, sorted(active))):
                break
        for name in sorted(states):
            props = [t["units"].get(name, {}) for t in truths]
            for family, prop, scale in (("systemd_unit_tasks_max", "TasksMax", 1),
                                        ("systemd_service_restart_total", "NRestarts", 1)):
                wants = {float(p[prop]) for p in props if p.get(prop, "").isdigit()
                         and int(p[prop]) < 2**64 - 1}
                got = values.get((family, name))
                if name.endswith(".service") and wants and not self.f.check(
                        step, got in wants, where + family + " = " + prop,
                        "%s: %s vs %s" % (name, got, sorted(wants))):
                    return
            stamps = {p.get("ActiveEnterTimestamp", "") for p in props}
            got = values.get(("systemd_unit_active_enter_time_seconds", name))
            ok = got is not None and any(
                (s == "" and got == 0) or (s.startswith("@") and abs(got - int(s[1:])) < 1)
                for s in stamps)
            if not self.f.check(step, ok, where + "active enter time = ActiveEnterTimestamp",
                                "%s: %s vs %s" % (name, got, sorted(stamps))):
                return
        mine = [t["manager"] for t in truths]
        current = [v for (s, v), x in values.items() if s == "systemd_manager_state" and x == 1.0]
        self.f.check(step, len(current) == 1 and current[0] in {m.get("SystemState")
                                                                for m in mine},
                     where + "systemd_manager_state = SystemState",
                     "%s vs %s" % (current, [m.get("SystemState") for m in mine]))
        for family, prop in (("systemd_failed_units", "NFailedUnits"),
                             ("systemd_queued_jobs", "NJobs")):
            got = values.get((family, None))
            self.f.check(step, got in {float(m.get(prop, "nan")) for m in mine},
                         where + "%s = %s" % (family, prop),
                         "%s vs %s" % (got, [m.get(prop) for m in mine]))
        version = [v for (s, v), x in values.items() if s == "systemd_version_info" and x == 1.0]
        self.f.check(step, version and version[0] in {m.get("Version") for m in mine},
                     where + "systemd_version_info = Version",
                     "%s vs %s" % (version, [m.get("Version") for m in mine]))

    # The same exporter without the setting: no manager label, no user units, and otherwise the
    # series of the system part above.
    def setting_off(self):
        step = "setting off"
        off = self.exporter("off", {})
        if off is None:
            return
        status, _, samples = off.scrape()
        off.stop()
        if not self.f.check(step, status == 200, "the scrape answers 200", "status %s" % status):
            return
        labelled = [f for f, p, _ in samples if "manager" in dict(p)]
        self.f.check(step, not labelled, "no manager label", "on %s" % sorted(set(labelled))[:3])
        grouped = by_manager(samples)
        system = series(by_manager(self.first).get("system", []))
        self.f.check(step, series(grouped.get(None, [])) == system,
                     "the series of the setting on's system part",
                     "missing %d, extra %d" % (len(system - series(grouped.get(None, []))),
                                               len(series(grouped.get(None, [])) - system)))
        self.f.check(step, COLLECTOR not in collector_success(samples),
                     "no %s collector" % COLLECTOR)
        extra = [line for line in off.lines("stdout") if not USUAL_STDOUT.fullmatch(line)]
        self.f.check(step, not extra, "stdout has only its listening lines", repr(extra[:3]))

    # A user's manager stopped (the user logged out): its series leave with it, and come back
    # when it starts again.
    def log_out(self):
        step = "log out and in"
        user, unit = self.users[-1], self.users[-1] + ".service"
        systemctl("system", "stop", unit)
        status, _, samples = self.on.scrape()
        grouped = by_manager(samples)
        self.f.check(step, status == 200 and user not in grouped and
                     set(grouped) == set(self.managers) - {user},
                     "a stopped user manager's series are gone, the others' stay",
                     "managers %s" % sorted(map(str, grouped)))
        state = {dict(p)["state"]: v for f, p, v in samples if f == "systemd_unit_state"
                 and dict(p).get("name") == unit and dict(p).get("manager") == "system"}
        # Stopped, the unit may also be unloaded at once and be gone from the list.
        self.f.check(step, not state or state.get("inactive") == 1.0,
                     unit + " inactive or gone in the system part", str(state))
        self.f.check(step, collector_success(samples).get(COLLECTOR) == 1.0,
                     "a logged-out user is no failure")
        systemctl("system", "start", unit)
        deadline = time.monotonic() + 30
        while not settled(user) and time.monotonic() < deadline:
            time.sleep(0.1)
        status, _, samples = self.on.scrape()
        self.f.check(step, status == 200 and user in by_manager(samples),
                     "its series are back once it starts again")

    # One user manager frozen: a scrape with a short timeout still answers by its deadline with
    # everything else, the collector failed, and a line names that manager.
    def stopped_manager(self):
        step = "stopped manager"
        frozen = self.users[0]
        pid = int(systemctl("system", "show", "-P", "MainPID", frozen + ".service").strip())
        lines_before = len(self.on.lines("stdout"))
        os.kill(pid, signal.SIGSTOP)
        try:
            status, seconds, samples = self.on.scrape(timeout_header=SHORT_TIMEOUT)
            deadline = time.monotonic() + 10
            named = []
            while not named and time.monotonic() < deadline:
                named = [line for line in self.on.lines("stdout")[lines_before:]
                         if USER_MANAGER_LINE.fullmatch(line)
                         and USER_MANAGER_LINE.fullmatch(line).group(1) == frozen[5:]]
                if not named:
                    time.sleep(0.1)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.timings["scrape with one manager stopped"] = seconds
        self.f.check(step, status == 200, "the scrape answers 200", "status %s" % status)
        # One second for the answer to travel on a busy machine; the exporter aims before it.
        self.f.check(step, seconds <= SHORT_TIMEOUT + 1,
                     "the answer comes by the scrape's deadline",
                     "%.2f s for a %g s timeout" % (seconds, SHORT_TIMEOUT))
        grouped = by_manager(samples)
        self.f.check(step, set(grouped) == set(self.managers) - {frozen},
                     "no series of the stopped manager", "managers %s" % sorted(map(str, grouped)))
        first = by_manager(self.first)
        for m in self.managers:
            if m == frozen:
                continue
            want, got = series(first.get(m, [])), series(grouped.get(m, []))
            self.f.check(step, got == want, "%s: every series of the first scrape" % m,
                         "missing %d (%s), extra %d" % (len(want - got), sorted(
                             {f for f, _ in want - got}), len(got - want)))
        success = collector_success(samples)
        self.f.check(step, success.get(COLLECTOR) == 0.0, "collector %s fails" % COLLECTOR,
                     "success %s" % success.get(COLLECTOR))
        others = sorted(c for c, v in success.items() if c != COLLECTOR and v != 1.0)
        self.f.check(step, not others, "the other collectors succeed", "failed: %s" % others)
        self.f.check(step, len(named) >= 1, "a line on stdout names " + frozen)
        status, _, samples = self.on.scrape()
        self.f.check(step, status == 200 and frozen in by_manager(samples) and
                     collector_success(samples).get(COLLECTOR) == 1.0,
                     "after SIGCONT it is back and the collector succeeds")

    # Unprivileged, the exporter cannot open the users' private sockets: it says so once at
    # start, fails the collector, and exports the system part as root does.
    def not_root(self):
        step = "not root"
        nobody = 65534
        e = self.exporter("nobody", {"user_managers": "true"}, user=nobody)
        if e is None:
            return
        status, _, samples = e.scrape()
        status_2, _, _ = e.scrape()
        e.stop()
        said = e.lines("stdout") + e.lines("stderr") + e.lines("unitscope.log")
        warnings = [line for line in said if NOT_ROOT_WARNING.search(line)]
        self.f.check(step, len(warnings) == 1, "one warning line in two scrapes",
                     repr(warnings[:3] or said[-3:]))
        self.f.check(step, status == 200 and status_2 == 200, "the scrapes answer 200",
                     "status %s, %s" % (status, status_2))
        grouped = by_manager(samples)
        self.f.check(step, set(grouped) == {"system"}, "only the system part",
                     "managers %s" % sorted(map(str, grouped)))
        system = series(by_manager(self.first).get("system", []))
        got = series(grouped.get("system", []))
        self.f.check(step, got == system, "the system part's series as root exports them",
                     "missing %s, extra %s" % (sorted(system - got)[:3], sorted(got - system)[:3]))
        self.f.check(step, collector_success(samples).get(COLLECTOR) == 0.0,
                     "collector %s fails" % COLLECTOR)

    def report(self):
        for name, seconds in self.timings.items():
            log("%-32s %6.2f s" % (name, seconds))
        if self.f.rows:
            width = max(len(r[0]) for r in self.f.rows)
            print("\n%-*s  %s" % (width, "step", "failed check (detail)"))
            for step, what, detail in self.f.rows:
                print("%-*s  %s%s" % (width, step, what, " (%s)" % detail if detail else ""))
        for e in self.exporters:
            said = [line for line in e.lines("stderr") if not line.startswith("level=info ")]
            if self.f.rows and said:
                print("--- %s stderr ---\n%s" % (e.folder, "\n".join(said[-20:])))
        log("%d checks passed, %d failed" % (self.f.passed, len(self.f.rows)))
        return 1 if self.f.rows else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exporter", required=True)
    args = parser.parse_args()
    args.exporter = os.path.abspath(args.exporter)
    if not os.environ.get("SANDBOX_USER_UIDS") or len(os.environ["SANDBOX_USER_UIDS"].split()) < 2:
        print("check_user_managers: skipped: run inside scripts/real-host-sandbox "
              "--user-managers 2", file=sys.stderr)
        return 77
    run = Run(args)
    started = time.monotonic()
    try:
        run.all()
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as e:
        detail = getattr(e, "stderr", "") or ""
        run.f.check("run", False, "the run went through", "%s %s" % (e, detail.strip()[-300:]))
    finally:
        for e in run.exporters:
            if e.proc is not None and e.proc.poll() is None:
                e.proc.kill()
                e.proc.wait()
    run.timings["all"] = time.monotonic() - started
    return run.report()


if __name__ == "__main__":
    sys.exit(main())
