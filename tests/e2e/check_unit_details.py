#!/usr/bin/env python3
"""systemd.unit_details against a real manager: inside scripts/real-host-sandbox, makes units
that end in each way that matters with systemd-run (an exit status of 3, SIGKILL, a start
timeout, a watchdog that is never pinged, a restart loop), then compares what the exporter reports
of every unit with what `systemctl show` reads, and its unit counts with
`systemctl list-units --all --state=X`. Then the same with the setting off: none of it.

Exit status: 0 when every check passes, 1 otherwise (every failure listed), 77 outside the sandbox.
"""

import argparse
import os
import subprocess
import sys
import time

# The shared helpers of the user managers' check; no bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_user_managers import Exporter, parse_exposition, parse_show  # noqa: E402

UNIT_STATES = ["active", "activating", "deactivating", "inactive", "failed"]
DETAIL_FAMILIES = ("systemd_unit_sub_state", "systemd_unit_result",
                   "systemd_service_main_exit_status", "systemd_units")
RESULT_KINDS = ("service", "socket", "mount", "swap", "timer", "path", "scope", "automount")
HOW = {"1": "exited", "2": "killed", "3": "dumped"}
PREFIX = "ud-"

# unit -> (systemd-run properties, command, what it must come to: result, how, status (None: any))
UNITS = {
    PREFIX + "exit3.service": ([], ["/bin/sh", "-c", "exit 3"], ("exit-code", "exited", 3)),
    # No "$$" here: systemd would expand it in the command line.
    PREFIX + "sigkill.service": ([], [sys.executable, "-c", "import os; os.kill(os.getpid(), 9)"],
                                 ("signal", "killed", 9)),
    PREFIX + "timeout.service": (["Type=notify", "TimeoutStartSec=1"], ["/bin/sleep", "600"],
                                 ("timeout", None, None)),
    PREFIX + "watchdog.service": (["WatchdogSec=1"], ["/bin/sleep", "600"],
                                  ("watchdog", None, None)),
    # Fails at once, and waits an hour in auto-restart before its next run.
    PREFIX + "loop.service": (["Restart=always", "RestartSec=1h"], ["/bin/sh", "-c", "exit 1"],
                              ("exit-code", "exited", 1)),
}


def systemctl(*args):
    return subprocess.run(["systemctl", "--user", "--no-pager", *args], check=True,
                          capture_output=True, text=True, timeout=60).stdout


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, text):
        if not ok:
            self.items.append(text)
        return ok


def start_units():
    for unit, (props, command, _) in UNITS.items():
        # A failed unit stays loaded (CollectMode=inactive), with its result.
        args = ["systemd-run", "--user", "--no-block", "--unit=" + unit]
        for prop in props:
            args += ["-p", prop]
        subprocess.run(args + ["--", *command], check=True, capture_output=True, text=True,
                       timeout=60)


def shown(units, props):
    """unit -> {property: value} as systemctl show reads them."""
    if not units:
        return {}
    blocks = parse_show(systemctl("show", "-p", "Id," + props, "--", *units))
    return {b["Id"]: b for b in blocks if "Id" in b}


def wanted_reached():
    now = shown(list(UNITS), "Result,SubState,ExecMainCode")
    for unit, (_, _, (result, _, _)) in UNITS.items():
        got = now.get(unit, {})
        if got.get("Result") != result or got.get("ExecMainCode", "0") == "0":
            return False
        if unit.endswith("loop.service") and got.get("SubState") != "auto-restart":
            return False
    return True


def listed():
    """The loaded units (name -> active state, sub-state) and the counts of each state."""
    rows = systemctl("list-units", "--all", "--plain", "--no-legend", "--full").splitlines()
    units = {}
    for row in rows:
        fields = row.split()
        if len(fields) >= 4:
            units[fields[0]] = {"load": fields[1], "active": fields[2], "sub": fields[3]}
    counts = {}
    for state in UNIT_STATES:
        out = systemctl("list-units", "--all", "--plain", "--no-legend", "--state=" + state)
        counts[state] = len([line for line in out.splitlines() if line.strip()])
    return units, counts


def truth():
    units, counts = listed()
    selected = sorted(n for n, u in units.items()
                      if u["load"] == "loaded" and not n.endswith(".device"))
    props = shown(selected, "Result,ExecMainCode,ExecMainStatus,SubState")
    return {"units": units, "counts": counts, "selected": selected, "props": props}


def by_family(samples):
    out = {}
    for family, pairs, value in samples:
        out.setdefault(family, []).append((dict(pairs), value))
    return out


def check(f, families, before, after):
    both = (before, after)
    # Units listed before and after the scrape must be there; the others may.
    stable = set(before["selected"]) & set(after["selected"])
    possible = set(before["selected"]) | set(after["selected"])

    # The sub-state: one series per unit, the one systemd lists.
    subs = {}
    for labels, value in families.get("systemd_unit_sub_state", []):
        name = labels.get("name")
        f.check(name in possible, "systemd_unit_sub_state for %s, no selected unit" % name)
        f.check(name not in subs, "systemd_unit_sub_state: two series for %s" % name)
        f.check(value == 1, "systemd_unit_sub_state{%s} = %s" % (name, value))
        subs[name] = labels.get("sub_state")
        allowed = {t["units"][name]["sub"] for t in both if name in t["units"]}
        f.check(subs[name] in allowed, "systemd_unit_sub_state{%s} says %s, systemctl %s"
                % (name, subs[name], sorted(allowed)))
    for name in sorted(stable - set(subs)):
        f.check(False, "systemd_unit_sub_state: no series for %s" % name)

    # The result of each unit of a kind that has one, as systemctl shows it.
    results = {}
    for labels, value in families.get("systemd_unit_result", []):
        name = labels.get("name")
        f.check(name.rsplit(".", 1)[-1] in RESULT_KINDS, "systemd_unit_result for %s" % name)
        f.check(value == 1, "systemd_unit_result{%s} = %s" % (name, value))
        results[name] = labels.get("result")
        allowed = {t["props"].get(name, {}).get("Result") for t in both}
        f.check(results[name] in allowed, "systemd_unit_result{%s} says %s, systemctl %s"
                % (name, results[name], sorted(map(str, allowed))))
    for name in sorted(stable):
        if name.rsplit(".", 1)[-1] in RESULT_KINDS and all(
                t["props"].get(name, {}).get("Result") for t in both):
            f.check(name in results, "systemd_unit_result: no series for %s" % name)

    # The main process's exit: a series exactly for the services whose main process ran.
    exits = {}
    for labels, value in families.get("systemd_service_main_exit_status", []):
        name = labels.get("name")
        f.check(name not in exits, "systemd_service_main_exit_status: two series for %s" % name)
        exits[name] = (labels.get("how"), value)
        allowed = set()
        for t in both:
            p = t["props"].get(name, {})
            if p.get("ExecMainCode") in HOW:
                allowed.add((HOW[p["ExecMainCode"]], float(p["ExecMainStatus"])))
        f.check(exits[name] in allowed, "systemd_service_main_exit_status{%s} = %s, systemctl %s"
                % (name, exits[name], sorted(allowed)))
    for name in sorted(stable):
        codes = {t["props"].get(name, {}).get("ExecMainCode") for t in both}
        if name.endswith(".service") and codes <= set(HOW):
            f.check(name in exits, "systemd_service_main_exit_status: no series for %s" % name)

    # The units made for this: what each must have come to.
    for unit, (_, _, (result, how, status)) in UNITS.items():
        f.check(results.get(unit) == result, "%s: result %s, expected %s"
                % (unit, results.get(unit), result))
        got_how, got_status = exits.get(unit, (None, None))
        f.check(got_how in HOW.values(), "%s: no exit status" % unit)
        if how is not None:
            f.check((got_how, got_status) == (how, status), "%s: ended %s %s, expected %s %s"
                    % (unit, got_how, got_status, how, status))
    f.check(subs.get(PREFIX + "loop.service") == "auto-restart",
            "%sloop.service: sub-state %s" % (PREFIX, subs.get(PREFIX + "loop.service")))

    # The counts, over every unit listed, as list-units --all --state counts them.
    counts = {labels.get("state"): value for labels, value in families.get("systemd_units", [])}
    for state in UNIT_STATES:
        low = min(t["counts"][state] for t in both)
        high = max(t["counts"][state] for t in both)
        f.check(state in counts and low <= counts[state] <= high,
                "systemd_units{state=%s} = %s, systemctl counts %s" % (
                    state, counts.get(state), sorted({low, high})))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exporter", required=True)
    args = parser.parse_args()
    if not os.environ.get("SANDBOX_DIR"):
        print("check_unit_details: skipped: run inside scripts/real-host-sandbox", file=sys.stderr)
        return 77
    f = Failures()
    exporters = []
    folder = os.path.join(os.environ["SANDBOX_DIR"], "check-unit-details")
    try:
        start_units()
        deadline = time.monotonic() + 60
        while not wanted_reached() and time.monotonic() < deadline:
            time.sleep(0.2)
        if not f.check(wanted_reached(), "the units did not come to their ends within 60 s: %s"
                       % shown(list(UNITS), "ActiveState,SubState,Result,ExecMainCode")):
            return report(f)

        for name, on in (("on", True), ("off", False)):
            e = Exporter(os.path.abspath(args.exporter), os.path.join(folder, name),
                         {"unit_details": "true" if on else "false"})
            exporters.append(e)
            if not f.check(e.start(), "the exporter (%s) starts" % name):
                continue
            before = truth()
            status, _, samples = e.scrape()
            after = truth()
            f.check(status == 200, "scrape (%s) answered %s" % (name, status))
            families = by_family(samples)
            if on:
                check(f, families, before, after)
                print("check_unit_details: %d units listed; series: %s" % (
                    len(before["units"]),
                    ", ".join("%s %d" % (n, len(families.get(n, []))) for n in DETAIL_FAMILIES)))
            else:
                for family in DETAIL_FAMILIES:
                    f.check(family not in families, "%s with the setting off" % family)
            f.check(e.stop() == 0, "the exporter (%s) stops cleanly" % name)
    finally:
        for e in exporters:
            if e.proc is not None and e.proc.poll() is None:
                e.proc.kill()
                e.proc.wait()
    return report(f)


def report(f):
    for item in f.items[:200]:
        print("FAIL: " + item)
    print("check_unit_details: %s" % ("FAILED (%d)" % len(f.items) if f.items
                                      else "all checks passed"))
    return 1 if f.items else 0


if __name__ == "__main__":
    sys.exit(main())
