#!/usr/bin/env python3
"""systemd.unit_pressure against real cgroups: inside scripts/real-host-sandbox, units of the
sandbox's real systemd manager are made to be OOM-killed and to wait for CPU, and what the
exporter reports is compared with the kernel's own files of the units' cgroups.

- A unit that allocates past its MemoryMax= (OOMPolicy=continue, so that it lives on with its
  cgroup): systemd_unit_oom_kills_total 1 and systemd_unit_memory_max_bytes its limit; one with
  the default OOMPolicy=stop: systemd_unit_result{result="oom-kill"} (systemd.unit_details).
  That needs the memory controller in the cgroup v2 hierarchy for the manager's units; where it
  is not (cgroup v1 controllers on a hybrid host, or not delegated), the check says why, and
  checks instead that no unit has an OOM or limit sample without its file.
- A unit with more spinning processes than CPUs: its waiting seconds for cpu lie between the
  file's totals read just before and just after the scrape; every pressure sample has its file.
- The setting off: no sample of the group.

Exit status: 0 when every check passes, 1 otherwise (every failure listed), 77 outside the sandbox
or on a host without a cgroup2 mount.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_user_managers import Exporter, Failures  # noqa: E402

OOM_UNIT = "unitscope-pressure-oom.service"
OOM_STOP_UNIT = "unitscope-pressure-oom-stop.service"
BUSY_UNIT = "unitscope-pressure-busy.service"
FAMILIES = ("systemd_unit_oom_kills_total", "systemd_unit_pressure_waiting_seconds_total",
            "systemd_unit_pressure_stalled_seconds_total", "systemd_unit_memory_max_bytes")
FILES = {FAMILIES[0]: "memory.events", FAMILIES[3]: "memory.max"}
ALLOCATE = "python3 -c 'b = bytearray(128 << 20); b[::4096] = b\"x\" * len(b[::4096])'"
LIMITS = ("MemoryMax=32M", "MemorySwapMax=0")
RESOURCES = ("cpu", "memory", "io")


def log(text):
    print("check_unit_pressure: " + text, flush=True)


def cgroup2_mount():
    """The cgroup2 mount of the whole hierarchy, as the exporter finds it."""
    found = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if "-" not in fields:
                continue
            after = fields[fields.index("-") + 1:]
            if after and after[0] == "cgroup2" and fields[3] == "/":
                found.setdefault(fields[4], True)
    for preferred in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if preferred in found:
            return preferred
    return next(iter(found), None)


def systemctl(*args, check=True):
    return subprocess.run(["systemctl", "--user", "--no-pager", *args], check=check,
                          capture_output=True, text=True, timeout=60).stdout.strip()


def wait_until(seconds, what, probe):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    log("gave up waiting for " + what)
    return None


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def totals(text):
    """{"some": microseconds, "full": microseconds} of a pressure file."""
    out = {}
    for line in (text or "").splitlines():
        kind, *fields = line.split()
        for field in fields:
            if field.startswith("total="):
                out[kind] = int(field[len("total="):])
    return out


def oom_kills(text):
    for line in (text or "").splitlines():
        name, _, value = line.partition(" ")
        if name == "oom_kill":
            return int(value)
    return None


class Run:
    def __init__(self, args, root):
        self.args, self.root = args, root
        self.f = Failures()
        self.folder = os.path.join(os.environ["SANDBOX_DIR"], "check-unit-pressure")
        self.exporters = []
        self.notes = []

    def cgroup(self, unit):
        path = systemctl("show", "-P", "ControlGroup", "--", unit)
        return self.root + path if path else None

    def start(self, unit, *command, properties=()):
        args = ["systemd-run", "--user", "--unit", unit, "--quiet"]
        for p in properties:
            args += ["-p", p]
        subprocess.run([*args, *command], check=True, capture_output=True, text=True, timeout=60)
        return wait_until(30, unit + " to have its cgroup", lambda: self.cgroup(unit))

    def scrape(self, settings):
        e = Exporter(self.args.exporter, os.path.join(self.folder, str(len(self.exporters))),
                     settings)
        self.exporters.append(e)
        if not self.f.check("start", e.start(), "the exporter starts and answers /healthz",
                            " | ".join((e.lines("stderr") + e.lines("stdout"))[-5:])):
            return e, []
        status, _, samples = e.scrape()
        self.f.check("scrape", status == 200, "a scrape is answered 200", str(status))
        return e, samples

    def all(self):
        # The OOM kill: allocate four times the limit, then live on.
        oom_cgroup = self.start(OOM_UNIT, "sh", "-c", ALLOCATE + "; exec sleep infinity",
                                properties=LIMITS + ("OOMPolicy=continue",))
        events = oom_cgroup and read(oom_cgroup + "/memory.events")
        memory_here = events is not None
        if memory_here:
            wait_until(30, "the OOM kill", lambda: (oom_kills(read(oom_cgroup + "/memory.events"))
                                                    or 0) >= 1)
            # The manager stops it on the kill and writes why.
            subprocess.run(["systemd-run", "--user", "--unit", OOM_STOP_UNIT, "--quiet",
                            *("-p" + p for p in LIMITS), "sh", "-c", ALLOCATE + "; sleep 60"],
                           check=True, capture_output=True, text=True, timeout=60)
            wait_until(30, OOM_STOP_UNIT + " to fail", lambda: systemctl(
                "show", "-P", "Result", "--", OOM_STOP_UNIT, check=False) == "oom-kill")
        else:
            parent = os.path.dirname(oom_cgroup) if oom_cgroup else self.root
            controllers = (read(parent + "/cgroup.controllers") or "").strip()
            self.notes.append(
                "no OOM kill to count: %s has no memory.events, since the memory controller is "
                "not in the cgroup v2 hierarchy for the manager's units (cgroup.controllers of "
                "%s: %r); the kernel provides the pressure files, checked instead"
                % (oom_cgroup, parent, controllers))

        # CPU pressure: more spinning processes than CPUs.
        spinners = (os.cpu_count() or 1) + 1
        busy_cgroup = self.start(
            BUSY_UNIT, "sh", "-c",
            "for i in $(seq %d); do (while :; do :; done) & done; wait" % spinners)
        cpu_file = busy_cgroup and busy_cgroup + "/cpu.pressure"
        counted = wait_until(30, "cpu pressure of the busy unit",
                             lambda: totals(read(cpu_file)).get("some", 0) > 0)
        self.f.check("kernel", counted, "the busy unit's cpu.pressure counts", str(cpu_file))

        before = totals(read(cpu_file))
        exporter, samples = self.scrape({"unit_pressure": "true", "unit_details": "true"})
        after = totals(read(cpu_file))
        if not samples:
            return

        got, results = {}, {}
        for family, pairs, value in samples:
            labels = dict(pairs)
            if family in FAMILIES:
                got[(family, labels["name"], labels.get("resource"))] = value
            elif family == "systemd_unit_result" and value == 1:
                results[labels["name"]] = labels["result"]
        waiting = got.get((FAMILIES[1], BUSY_UNIT, "cpu"))
        self.f.check("busy", waiting is not None and
                     before["some"] / 1e6 <= waiting <= after["some"] / 1e6,
                     "the busy unit's waiting cpu seconds lie between the file's totals",
                     "%s <= %s <= %s" % (before.get("some"), waiting, after.get("some")))
        for resource in RESOURCES:
            self.f.check("busy", (FAMILIES[1], BUSY_UNIT, resource) in got,
                         "the busy unit has waiting seconds for " + resource)
        if memory_here:
            self.f.check("oom", got.get((FAMILIES[0], OOM_UNIT, None)) == 1,
                         "the OOM-killed unit counts 1 kill", str(got.get((FAMILIES[0], OOM_UNIT,
                                                                         None))))
            self.f.check("oom", got.get((FAMILIES[3], OOM_UNIT, None)) == 32 << 20,
                         "the OOM-killed unit's limit is its MemoryMax=",
                         str(got.get((FAMILIES[3], OOM_UNIT, None))))
            self.f.check("oom", results.get(OOM_STOP_UNIT) == "oom-kill",
                         "the unit stopped on its OOM kill has result oom-kill",
                         str(results.get(OOM_STOP_UNIT)))
        # Every sample has its file: what the kernel does not provide is never made up.
        for (family, name, resource) in got:
            cgroup = self.cgroup(name) if name.endswith((".service", ".scope", ".slice")) else None
            file = FILES.get(family, "%s.pressure" % resource)
            self.f.check("files", cgroup is not None and read(cgroup + "/" + file) is not None,
                         "a sample of %s has its file %s" % (name, file), str(cgroup))
        systemctl("stop", BUSY_UNIT, check=False)
        success = [v for f, p, v in samples if f == "unitscope_scrape_collector_success"
                   and dict(p).get("collector") == "systemd_unit_pressure"]
        self.f.check("collector", success == [1.0], "systemd_unit_pressure succeeds", str(success))
        exporter.stop()

        _, off = self.scrape({})
        self.f.check("off", off and not [s for s in off if s[0] in FAMILIES],
                     "with the setting off no sample of the group")
        self.f.check("off", not [s for s in off if s[0] == "unitscope_scrape_collector_success"
                                 and dict(s[1]).get("collector") == "systemd_unit_pressure"],
                     "with the setting off no collector of the group")

    def report(self):
        for note in self.notes:
            log(note)
        for step, what, detail in self.f.rows:
            log("FAILED [%s] %s%s" % (step, what, (": " + detail) if detail else ""))
        log("%d checks passed, %d failed" % (self.f.passed, len(self.f.rows)))
        return 1 if self.f.rows else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exporter", required=True)
    args = parser.parse_args()
    args.exporter = os.path.abspath(args.exporter)
    if not os.environ.get("SANDBOX_DIR"):
        print("check_unit_pressure: skipped: run inside scripts/real-host-sandbox",
              file=sys.stderr)
        return 77
    root = cgroup2_mount()
    if root is None:
        print("check_unit_pressure: skipped: no cgroup2 mount on this host", file=sys.stderr)
        return 77
    run = Run(args, root)
    try:
        run.all()
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as e:
        detail = getattr(e, "stderr", "") or ""
        run.f.check("run", False, "the run went through", "%s %s" % (e, detail.strip()[-300:]))
    finally:
        for unit in (BUSY_UNIT, OOM_UNIT, OOM_STOP_UNIT):
            systemctl("stop", unit, check=False)
            systemctl("reset-failed", unit, check=False)
        for e in run.exporters:
            if e.proc is not None and e.proc.poll() is None:
                e.proc.kill()
                e.proc.wait()
    return run.report()


if __name__ == "__main__":
    sys.exit(main())
