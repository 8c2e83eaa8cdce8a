#!/usr/bin/env python3
"""Scrapes a running unitscope and compares every family with what systemd and
systemd-resolved report on the same bus, read independently with busctl.

Meant to run inside scripts/real-host-sandbox (DBUS_SYSTEM_BUS_ADDRESS set). With --exporter
it starts the exporter itself, and stops it with SIGTERM at the end.
Exit status: 0 when everything matches, 1 otherwise (every mismatch is listed).
"""

import argparse
import collections
import decimal
import gzip
import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ALL_ONES = 2**64 - 1
UNIT_STATES = ["active", "activating", "deactivating", "inactive", "failed"]
BOOT_STAGES = [
    "Finish", "Firmware", "Loader", "Kernel", "InitRD", "InitRDGeneratorsStart",
    "InitRDGeneratorsFinish", "InitRDSecurityStart", "InitRDSecurityFinish",
    "InitRDUnitsLoadStart", "InitRDUnitsLoadFinish", "GeneratorsStart", "GeneratorsFinish",
    "SecurityStart", "SecurityFinish", "Userspace", "UnitsLoadStart", "UnitsLoadFinish",
]

# name -> (help, label names)
FAMILIES = {
    "systemd_boot_time_seconds": ("Systemd boot stage timestamps", ["stage"]),
    "systemd_boot_monotonic_seconds": ("Systemd boot stage monotonic timestamps", ["stage"]),
    "systemd_unit_state": ("Systemd unit", ["name", "type", "state"]),
    "systemd_unit_info": ("Mostly-static metadata for all unit types",
                          ["name", "type", "mount_type", "service_type"]),
    "systemd_unit_start_time_seconds": ("Start time of the unit since unix epoch in seconds.",
                                        ["name", "type"]),
    "systemd_unit_tasks_current": ("Current number of tasks per Systemd unit", ["name"]),
    "systemd_unit_tasks_max": ("Maximum number of tasks per Systemd unit", ["name", "type"]),
    "systemd_unit_active_enter_time_seconds": (
        "Last time the unit transitioned into the active state", ["name", "type"]),
    "systemd_unit_active_exit_time_seconds": (
        "Last time the unit transitioned out of the active state", ["name", "type"]),
    "systemd_unit_inactive_enter_time_seconds": (
        "Last time the unit transitioned into the inactive state", ["name", "type"]),
    "systemd_unit_inactive_exit_time_seconds": (
        "Last time the unit transitioned out of the inactive state", ["name", "type"]),
    "systemd_service_restart_total": ("Service unit count of Restart triggers", ["name"]),
    "systemd_timer_last_trigger_seconds": ("Seconds since epoch of last trigger.", ["name"]),
    "systemd_socket_accepted_connections_total": ("Total number of accepted socket connections",
                                                  ["name"]),
    "systemd_socket_current_connections": ("Current number of socket connections", ["name"]),
    "systemd_socket_refused_connections_total": ("Total number of refused socket connections",
                                                 ["name"]),
    "systemd_service_ip_ingress_bytes": ("Service unit ingress IP accounting in bytes.", ["name"]),
    "systemd_service_ip_egress_bytes": ("Service unit egress IP accounting in bytes.", ["name"]),
    "systemd_service_ip_ingress_packets_total": (
        "Service unit ingress IP accounting in packets.", ["name"]),
    "systemd_service_ip_egress_packets_total": (
        "Service unit egress IP accounting in packets.", ["name"]),
    "systemd_watchdog_enabled": ("systemd watchdog enabled", []),
    "systemd_watchdog_last_ping_monotonic_seconds": (
        "systemd watchdog last ping monotonic seconds", ["device"]),
    "systemd_watchdog_last_ping_time_seconds": ("systemd watchdog last ping time seconds",
                                                ["device"]),
    "systemd_watchdog_runtime_seconds": ("systemd watchdog runtime seconds", ["device"]),
    "systemd_resolved_current_transactions": ("Resolved Current Transactions", []),
    "systemd_resolved_transactions_total": ("Resolved Total Transactions", []),
    "systemd_resolved_current_cache_size": ("Resolved Current Cache Size", []),
    "systemd_resolved_cache_hits_total": ("Resolved Total Cache Hits", []),
    "systemd_resolved_cache_misses_total": ("Resolved Total Cache Misses", []),
    "systemd_resolved_dnssec_secure_total": ("Resolved Total number of DNSSEC Verdicts Secure", []),
    "systemd_resolved_dnssec_insecure_total": (
        "Resolved Total number of DNSSEC Verdicts Insecure", []),
    "systemd_resolved_dnssec_bogus_total": ("Resolved Total number of DNSSEC Verdicts Bogus", []),
    "systemd_resolved_dnssec_indeterminate_total": (
        "Resolved Total number of DNSSEC Verdicts Indeterminate", []),
}

# The opt-in families of resource_accounting: family -> (help, labels, property, scale). Each
# reads its property on the Service, Scope or Slice interface and leaves out the all-ones value.
RESOURCE_FAMILIES = {
    "systemd_unit_memory_bytes": ("Current memory usage of the unit in bytes.", ["name", "type"],
                                  "MemoryCurrent", 1),
    "systemd_unit_cpu_seconds_total": ("Total CPU time consumed by the unit in seconds.",
                                       ["name", "type"], "CPUUsageNSec", 1e9),
    "systemd_unit_io_read_bytes_total": ("Total bytes the unit read from block devices.",
                                         ["name", "type"], "IOReadBytes", 1),
    "systemd_unit_io_write_bytes_total": ("Total bytes the unit wrote to block devices.",
                                          ["name", "type"], "IOWriteBytes", 1),
}
RESOURCE_UNIT_KINDS = {"service": "Service", "scope": "Scope", "slice": "Slice"}
FAMILIES.update({name: row[:2] for name, row in RESOURCE_FAMILIES.items()})

# Per-unit families read from one property: family -> (unit suffix or None for every unit,
# interface kind, property, D-Bus type, scale, skip the all-ones value).
PROPERTY_FAMILIES = {
    "systemd_unit_tasks_current": (".service", "Service", "TasksCurrent", "t", 1, True),
    "systemd_unit_tasks_max": (".service", "Service", "TasksMax", "t", 1, True),
    "systemd_unit_active_enter_time_seconds": (None, "Unit", "ActiveEnterTimestamp", "t", 1e6,
                                               False),
    "systemd_unit_active_exit_time_seconds": (None, "Unit", "ActiveExitTimestamp", "t", 1e6,
                                              False),
    "systemd_unit_inactive_enter_time_seconds": (None, "Unit", "InactiveEnterTimestamp", "t", 1e6,
                                                 False),
    "systemd_unit_inactive_exit_time_seconds": (None, "Unit", "InactiveExitTimestamp", "t", 1e6,
                                                False),
    "systemd_service_restart_total": (".service", "Service", "NRestarts", "u", 1, False),
    "systemd_timer_last_trigger_seconds": (".timer", "Timer", "LastTriggerUSec", "t", 1e6, False),
    "systemd_socket_accepted_connections_total": (".socket", "Socket", "NAccepted", "u", 1, False),
    "systemd_socket_current_connections": (".socket", "Socket", "NConnections", "u", 1, False),
    "systemd_socket_refused_connections_total": (".socket", "Socket", "NRefused", "u", 1, False),
    "systemd_service_ip_ingress_bytes": (".service", "Service", "IPIngressBytes", "t", 1, False),
    "systemd_service_ip_egress_bytes": (".service", "Service", "IPEgressBytes", "t", 1, False),
    "systemd_service_ip_ingress_packets_total": (".service", "Service", "IPIngressPackets", "t", 1,
                                                 False),
    "systemd_service_ip_egress_packets_total": (".service", "Service", "IPEgressPackets", "t", 1,
                                                False),
}

# The units each per-unit family covers: None for every selected unit, else name suffixes.
UNIT_FAMILY_SUFFIXES = {
    "systemd_unit_state": None,
    "systemd_unit_info": (".service", ".mount"),
    "systemd_unit_start_time_seconds": None,
    **{f: (row[0],) if row[0] else None for f, row in PROPERTY_FAMILIES.items()},
}
# Families that leave a unit out when its value is the all-ones "no value" marker.
SKIPS_NO_VALUE = {f for f, row in PROPERTY_FAMILIES.items() if row[5]}

RESOLVED_FAMILIES = {
    "systemd_resolved_current_transactions": ("TransactionStatistics", 0),
    "systemd_resolved_transactions_total": ("TransactionStatistics", 1),
    "systemd_resolved_current_cache_size": ("CacheStatistics", 0),
    "systemd_resolved_cache_hits_total": ("CacheStatistics", 1),
    "systemd_resolved_cache_misses_total": ("CacheStatistics", 2),
    "systemd_resolved_dnssec_secure_total": ("DNSSECStatistics", 0),
    "systemd_resolved_dnssec_insecure_total": ("DNSSECStatistics", 1),
    "systemd_resolved_dnssec_bogus_total": ("DNSSECStatistics", 2),
    "systemd_resolved_dnssec_indeterminate_total": ("DNSSECStatistics", 3),
}

TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
UNIT_NAME_PATTERN = re.compile(r".*")
UNIT_EXCLUDE_PATTERN = re.compile(r".*\.(device)")


class Failures:
    def __init__(self):
        self.items = []

    def add(self, text):
        self.items.append(text)

    def check(self, ok, text):
        if not ok:
            self.add(text)
        return ok


# ------------------------------------------------------------------------------------------
# Ground truth over busctl.

def busctl(*args):
    out = subprocess.run(["busctl", "--system", "--json=short", "--timeout=30", *args],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def get_all(service, path, interface):
    reply = busctl("call", service, path, "org.freedesktop.DBus.Properties", "GetAll", "s",
                   interface)
    return {k: (v["type"], v["data"]) for k, v in reply[0]["data"][0].items()}


def list_units():
    reply = busctl("call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                   "org.freedesktop.systemd1.Manager", "ListUnits")
    return {row[0]: {"load": row[2], "active": row[3], "path": row[6]}
            for row in reply[0]["data"][0]}


def unit_kind(name):
    return {"service": "Service", "socket": "Socket", "timer": "Timer",
            "mount": "Mount"}.get(name.split(".")[-1])


def unit_properties(name, path):
    props = {"Unit": get_all("org.freedesktop.systemd1", path, "org.freedesktop.systemd1.Unit")}
    kind = unit_kind(name)
    if kind:
        props[kind] = get_all("org.freedesktop.systemd1", path, "org.freedesktop.systemd1." + kind)
    return props


def resolved_statistics():
    names = ["CacheStatistics", "TransactionStatistics", "DNSSECStatistics"]
    try:
        reply = busctl("get-property", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                       "org.freedesktop.resolve1.Manager", *names)
    except subprocess.CalledProcessError as e:
        return {"error": e.stderr.strip()}
    return {n: (r["type"], r["data"]) for n, r in zip(names, reply)}


def ground_truth(sample_names, units):
    return {
        "units": units,
        "props": {n: unit_properties(n, units[n]["path"]) for n in sample_names if n in units},
        "manager": get_all("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager"),
        "resolved": resolved_statistics(),
    }


def selected(units):
    return {n for n, u in units.items()
            if UNIT_NAME_PATTERN.fullmatch(n) and not UNIT_EXCLUDE_PATTERN.fullmatch(n)
            and u["load"] == "loaded"}


def choose_sample(units, per_group):
    """A few units of every (type, active state) pair, so every reader meets every case."""
    groups = collections.defaultdict(list)
    for name in sorted(selected(units)):
        groups[(name.split(".")[-1], units[name]["active"])].append(name)
    chosen = set()
    for names in groups.values():
        # Spread over the group: generated sets tend to vary their settings along the names.
        picks = min(per_group, len(names))
        chosen.update(names[i * (len(names) - 1) // max(picks - 1, 1)] for i in range(picks))
    # Names that need escaping on the bus and in the exposition.
    chosen.update(sorted(n for n in selected(units) if "\\" in n or "@" in n)[:per_group])
    return sorted(chosen)


# ------------------------------------------------------------------------------------------
# The exposition: a strict parser of the text format, version 0.0.4.

METRIC_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL_NAME = r"[a-zA-Z_][a-zA-Z0-9_]*"
SAMPLE_LINE = re.compile(r"(%s)(?:\{(.*)\})? (\S+)$" % METRIC_NAME)
LABEL_PAIR = re.compile(r'(%s)="((?:[^"\\]|\\.)*)"' % LABEL_NAME)


def unescape(text, quote):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            mapped = {"\\": "\\", "n": "\n"}
            if quote:
                mapped['"'] = '"'
            if nxt in mapped:
                out.append(mapped[nxt])
                i += 2
                continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_labels(text, failures, line):
    pairs, pos = [], 0
    while pos < len(text):
        m = LABEL_PAIR.match(text, pos)
        if not m:
            failures.add("unparsable labels in line: %r" % line)
            return []
        pairs.append((m.group(1), unescape(m.group(2), True), m.group(2)))
        pos = m.end()
        if pos < len(text):
            if text[pos] != ",":
                failures.add("unparsable labels in line: %r" % line)
                return []
            pos += 1
    return pairs


def parse_exposition(body, failures):
    """Returns an ordered dict: family -> {"help", "type", "samples": [(labels, text, value)]}."""
    families = collections.OrderedDict()
    current = None
    if body and not body.endswith("\n"):
        failures.add("exposition does not end with a line break")
    lines = body.split("\n")[:-1] if body.endswith("\n") else body.split("\n") if body else []
    for line in lines:
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            if name in families:
                failures.add("family %s appears twice" % name)
            current = families.setdefault(name, {"help": None, "type": None, "samples": []})
            current["help"] = unescape(help_text, False)
        elif line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            if current is None or name not in families or families[name] is not current:
                failures.add("TYPE line without its HELP line: %r" % line)
                current = families.setdefault(name, {"help": None, "type": None, "samples": []})
            current["type"] = kind
        elif line.startswith("#") or not line:
            failures.add("unexpected line in exposition: %r" % line)
        else:
            m = SAMPLE_LINE.match(line)
            if not m or current is None or m.group(1) not in families:
                failures.add("sample line outside its family: %r" % line)
                continue
            pairs = parse_labels(m.group(2) or "", failures, line)
            names = [p[0] for p in pairs]
            failures.check(names == sorted(names), "labels not sorted by name: %r" % line)
            failures.check(len(set(names)) == len(names), "repeated label: %r" % line)
            try:
                value = float(m.group(3).replace("Inf", "inf"))
            except ValueError:
                failures.add("unparsable value: %r" % line)
                continue
            families[m.group(1)]["samples"].append(
                ({p[0]: p[1] for p in pairs}, m.group(3), value))
    return families


def go_float(v):
    """How Go's strconv.FormatFloat(v, 'g', -1, 64) writes a float, as the text format does."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    if v == 0:
        return "-0" if math.copysign(1, v) < 0 else "0"
    # repr gives the shortest digits that read back as v, as Go's shortest formatting does.
    sign, digits, exp = decimal.Decimal(repr(v)).as_tuple()
    text = "".join(map(str, digits))
    stripped = text.rstrip("0")
    exp += len(text) - len(stripped)
    return ("-" if sign else "") + _go_g(stripped, len(stripped) + exp)


def _go_g(digits, point):
    x = point - 1
    eprec = 6
    if x < -4 or x >= eprec:
        mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return "%se%s%02d" % (mant, "-" if x < 0 else "+", abs(x))
    if point <= 0:
        return "0." + "0" * (-point) + digits
    if point >= len(digits):
        return digits + "0" * (point - len(digits))
    return digits[:point] + "." + digits[point:]


# ------------------------------------------------------------------------------------------
# Comparison.

def series_set(families):
    return {(name, tuple(sorted(labels.items())))
            for name, family in families.items() for labels, _, _ in family["samples"]}


def expected_property_value(props, family):
    """None when the family has no sample for the unit, else the float it must carry."""
    _, kind, prop, dbus_type, scale, skip_all_ones = PROPERTY_FAMILIES[family]
    entry = props.get(kind, {}).get(prop)
    if entry is None or entry[0] != dbus_type:
        return None
    raw = entry[1]
    if skip_all_ones and raw == ALL_ONES:
        return None
    return float(raw) / scale if scale != 1 else float(raw)


class Checker:
    def __init__(self, families, before, after, failures):
        self.families = families
        self.before = before
        self.after = after
        self.f = failures
        self.expected_families = set()

    def samples(self, family):
        return self.families.get(family, {"samples": []})["samples"]

    def by_name(self, family):
        out = collections.defaultdict(list)
        for labels, text, value in self.samples(family):
            out[labels.get("name")].append((labels, text, value))
        return out

    def value_matches(self, family, where, sample, allowed):
        """allowed: the values the sample may carry (read before or after the scrape)."""
        _, text, value = sample
        allowed = [a for a in allowed if a is not None]
        if not self.f.check(any(value == a or (math.isnan(a) and math.isnan(value))
                                for a in allowed),
                            "%s%s = %s, systemd says %s" % (family, where, text,
                                                             " or ".join(map(repr, allowed)))):
            return
        self.f.check(text == go_float(value),
                     "%s%s written as %r, the text format writes %r" % (
                         family, where, text, go_float(value)))

    def check_families_shape(self):
        names = list(self.families)
        self.f.check(names == sorted(names), "families not sorted by name: %s" % names)
        for name, fam in self.families.items():
            if name not in FAMILIES:
                self.f.add("unexpected family %s" % name)
                continue
            help_text, labels = FAMILIES[name]
            self.f.check(fam["help"] == help_text,
                         "%s: HELP %r, expected %r" % (name, fam["help"], help_text))
            self.f.check(fam["type"] == "gauge",
                         "%s: TYPE %r, expected gauge" % (name, fam["type"]))
            self.f.check(len(fam["samples"]) > 0, "%s: family without samples" % name)
            keys = []
            for sample_labels, _, _ in fam["samples"]:
                self.f.check(sorted(sample_labels) == sorted(labels),
                             "%s: labels %s, expected %s" % (name, sorted(sample_labels), labels))
                keys.append(tuple(v for _, v in sorted(sample_labels.items())))
            self.f.check(keys == sorted(keys), "%s: samples not sorted by label values" % name)
            self.f.check(len(set(keys)) == len(keys), "%s: duplicate samples" % name)

    def check_unit_selection(self):
        units_b, units_a = self.before["units"], self.after["units"]
        # Units listed before and after the scrape must be there; the others may.
        stable = selected(units_b) & selected(units_a)
        possible = selected(units_b) | selected(units_a)
        for fam, suffixes in UNIT_FAMILY_SUFFIXES.items():
            applies = lambda n, s=suffixes: s is None or n.endswith(s)
            seen = self.by_name(fam)
            required = set() if fam in SKIPS_NO_VALUE else {n for n in stable if applies(n)}
            if required:
                self.expected_families.add(fam)
            for name in sorted(required - set(seen)):
                self.f.add("%s: no sample for unit %s" % (fam, name))
            for name, samples in sorted(seen.items()):
                if name not in possible:
                    self.f.add("%s: sample for unit %r, which is not a selected unit" % (fam, name))
                elif not applies(name):
                    self.f.add("%s: sample for unit %s, which is no %s unit"
                               % (fam, name, " or ".join(suffixes)))
                want = len(UNIT_STATES) if fam == "systemd_unit_state" else 1
                self.f.check(len(samples) == want, "%s: %d samples for unit %s, expected %d"
                             % (fam, len(samples), name, want))
                for labels, _, _ in samples:
                    self.f.check(labels.get("type", name.split(".")[-1]) == name.split(".")[-1],
                                 "%s: unit %s has type label %r" % (fam, name, labels.get("type")))

        # The unit state: value 1 exactly for the state systemd reports.
        for name, samples in self.by_name("systemd_unit_state").items():
            states = {u[name]["active"] for u in (units_b, units_a) if name in u}
            got = {labels["state"]: value for labels, _, value in samples}
            self.f.check(sorted(got) == sorted(UNIT_STATES),
                         "systemd_unit_state: unit %s has states %s" % (name, sorted(got)))
            ones = {s for s, v in got.items() if v == 1}
            self.f.check(all(v in (0, 1) for v in got.values()),
                         "systemd_unit_state: unit %s has values %s" % (name, got))
            ok = any(ones == ({s} & set(UNIT_STATES)) for s in states)
            self.f.check(ok, "systemd_unit_state: unit %s is 1 for %s, systemd says %s"
                         % (name, sorted(ones), sorted(states)))

        # The start time is 0 for every unit that is not active, whether sampled or not.
        for name, samples in self.by_name("systemd_unit_start_time_seconds").items():
            states = {u[name]["active"] for u in (units_b, units_a) if name in u}
            if "active" not in states:
                for s in samples:
                    self.value_matches("systemd_unit_start_time_seconds", "{%s}" % name, s, [0.0])

    def check_sampled_units(self, sample_names):
        units_b, units_a = self.before["units"], self.after["units"]
        for name in sample_names:
            if name not in self.before["props"] or name not in self.after["props"]:
                continue
            truths = [self.before["props"][name], self.after["props"][name]]
            states = [units_b[name]["active"], units_a[name]["active"]]
            where = "{name=%s}" % name
            for fam in PROPERTY_FAMILIES:
                suffix = PROPERTY_FAMILIES[fam][0]
                if suffix and not name.endswith(suffix):
                    continue
                wants = [expected_property_value(t, fam) for t in truths]
                got = self.by_name(fam).get(name, [])
                if all(w is None for w in wants):
                    self.f.check(not got, "%s%s: sample %s, expected none (value %s)" % (
                        fam, where, got[0][1] if got else "", self._raw(truths[0], fam)))
                elif not got:
                    if any(w is None for w in wants):
                        continue  # gone or changed to the no-value marker during the scrape
                    self.f.add("%s%s: no sample, expected %s" % (fam, where, wants[0]))
                else:
                    self.value_matches(fam, where, got[0], wants)
                    if PROPERTY_FAMILIES[fam][2].startswith("IP") and ALL_ONES in [
                            self._raw(t, fam) for t in truths]:
                        self.f.check(got[0][1] == "1.8446744073709552e+19",
                                     "%s%s: all-ones written as %r" % (fam, where, got[0][1]))

            # Start time: the active enter timestamp while active, else 0.
            wants = []
            for t, state in zip(truths, states):
                if state == "active":
                    entry = t["Unit"].get("ActiveEnterTimestamp")
                    wants.append(float(entry[1]) / 1e6 if entry and entry[0] == "t" else None)
                else:
                    wants.append(0.0)
            got = self.by_name("systemd_unit_start_time_seconds").get(name, [])
            if got and any(w is not None for w in wants):
                self.value_matches("systemd_unit_start_time_seconds", where, got[0], wants)

            # Metadata: service type or mount type from the kind's "Type".
            kind = unit_kind(name)
            if kind in ("Service", "Mount"):
                types = {t[kind].get("Type", (None, None)) for t in truths}
                got = self.by_name("systemd_unit_info").get(name, [])
                texts = {v for ty, v in types if ty == "s"}
                if not texts:
                    self.f.check(not got, "systemd_unit_info%s: sample without a Type" % where)
                elif self.f.check(len(got) == 1,
                                  "systemd_unit_info%s: %d samples" % (where, len(got))):
                    labels, text, value = got[0]
                    field, other = ("service_type", "mount_type") if kind == "Service" else (
                        "mount_type", "service_type")
                    self.f.check(labels[field] in texts and labels[other] == "" and value == 1
                                 and text == "1",
                                 "systemd_unit_info%s: labels %s value %s, expected %s=%s" % (
                                     where, labels, text, field, sorted(texts)))

    @staticmethod
    def _raw(props, fam):
        _, kind, prop, _, _, _ = PROPERTY_FAMILIES[fam]
        entry = props.get(kind, {}).get(prop)
        return entry[1] if entry else None

    def check_boot_stages(self):
        stages = {}
        for stage in BOOT_STAGES:
            wants = []
            for truth in (self.before["manager"], self.after["manager"]):
                mono = truth.get(stage + "TimestampMonotonic")
                wall = truth.get(stage + "Timestamp")
                if mono and wall and mono[0] == "t" and wall[0] == "t":
                    wants.append((float(mono[1]) / 1e6, float(wall[1]) / 1e6))
            stages[stage] = wants
        for fam, idx in (("systemd_boot_monotonic_seconds", 0), ("systemd_boot_time_seconds", 1)):
            got = {labels.get("stage"): s for s in self.samples(fam) for labels in [s[0]]}
            for stage, wants in stages.items():
                if not wants:
                    self.f.check(stage not in got,
                                 "%s: stage %s, which systemd lacks" % (fam, stage))
                    continue
                self.expected_families.add(fam)
                if self.f.check(stage in got, "%s: no sample for stage %s" % (fam, stage)):
                    self.value_matches(fam, "{stage=%s}" % stage, got[stage],
                                       [w[idx] for w in wants])
            for stage in set(got) - set(stages):
                self.f.add("%s: unknown stage %r" % (fam, stage))

    def check_watchdog(self):
        device_prop = {"runtime": "RuntimeWatchdogUSec",
                       "last_ping_time": "WatchdogLastPingTimestamp",
                       "last_ping_monotonic": "WatchdogLastPingTimestampMonotonic"}
        truth = self.before["manager"]
        device = truth.get("WatchdogDevice")
        enabled = self.samples("systemd_watchdog_enabled")
        if device is None or device[0] != "s":
            self.f.check(not enabled, "systemd_watchdog_enabled present without WatchdogDevice")
            device_text = ""
        else:
            self.expected_families.add("systemd_watchdog_enabled")
            device_text = device[1]
            if self.f.check(len(enabled) == 1,
                            "systemd_watchdog_enabled: %d samples" % len(enabled)):
                self.value_matches("systemd_watchdog_enabled", "", enabled[0],
                                   [1.0 if device_text else 0.0])
        for key, prop in device_prop.items():
            fam = "systemd_watchdog_%s_seconds" % key
            got = self.samples(fam)
            values = [t.get(prop) for t in (self.before["manager"], self.after["manager"])]
            if not device_text or not all(v and v[0] == "t" for v in values):
                self.f.check(not got, "%s: samples although no watchdog device is set" % fam)
                continue
            self.expected_families.add(fam)
            if self.f.check(len(got) == 1, "%s: %d samples" % (fam, len(got))):
                self.f.check(got[0][0].get("device") == device_text,
                             "%s: device %r, expected %r" % (fam, got[0][0].get("device"),
                                                             device_text))
                self.value_matches(fam, "", got[0], [float(v[1]) / 1e6 for v in values])

    def check_resolved(self):
        for fam, (stat, member) in RESOLVED_FAMILIES.items():
            wants = []
            for truth in (self.before["resolved"], self.after["resolved"]):
                entry = truth.get(stat)
                if entry and len(entry[1]) > member and re.fullmatch(r"\(t+\)", entry[0]):
                    wants.append(float(entry[1][member]))
            got = self.samples(fam)
            if not wants:
                self.f.check(not got, "%s: sample although resolved gives no %s" % (fam, stat))
                continue
            self.expected_families.add(fam)
            if self.f.check(len(got) == 1, "%s: %d samples, expected 1" % (fam, len(got))):
                self.f.check(got[0][0] == {}, "%s: labels %s" % (fam, got[0][0]))
                self.value_matches(fam, "", got[0], wants)

    def check_expected_families_present(self):
        for fam in sorted(self.expected_families - set(self.families)):
            self.f.add("family %s is missing" % fam)


# ------------------------------------------------------------------------------------------
# The exporter process and the scrape.

def wait_listening(host, port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def scrape(url, gzip_ok=False):
    request = urllib.request.Request(url)
    if gzip_ok:
        request.add_header("Accept-Encoding", "gzip")
    started = time.monotonic()
    with urllib.request.urlopen(request, timeout=120) as response:
        raw = response.read()
        elapsed = time.monotonic() - started
        headers = response.headers
        status = response.status
    body = gzip.decompress(raw) if headers.get("Content-Encoding") == "gzip" else raw
    return status, headers, body.decode("utf-8"), elapsed, len(raw)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exporter", help="start this exporter binary and stop it at the end")
    parser.add_argument("--url", default="http://127.0.0.1:9078/metrics")
    parser.add_argument("--per-group", type=int, default=4,
                        help="units sampled per (unit type, active state) pair")
    parser.add_argument("--startup-timeout", type=float, default=60)
    args = parser.parse_args()

    if not os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"):
        print("check_exposition: DBUS_SYSTEM_BUS_ADDRESS is not set (run inside the sandbox)",
              file=sys.stderr)
        return 2

    failures = Failures()
    host_port = re.match(r"https?://([^/:]+):(\d+)", args.url)
    proc, out_file, err_file = None, None, None
    if args.exporter:
        workdir = os.environ.get("SANDBOX_DIR") or tempfile.mkdtemp()
        out_file = open(os.path.join(workdir, "exporter.stdout"), "w+b")
        err_file = open(os.path.join(workdir, "exporter.stderr"), "w+b")
        try:
            proc = subprocess.Popen([args.exporter], stdout=out_file, stderr=err_file,
                                    stdin=subprocess.DEVNULL)
        except OSError as e:
            failures.add("cannot start the exporter: %s" % e)
            return finish(failures, None, None, None, None)
    try:
        if not wait_listening(host_port.group(1), int(host_port.group(2)), proc,
                              args.startup_timeout):
            failures.add("the exporter does not listen on %s" % args.url)
            return finish(failures, proc, out_file, err_file, None)

        units_before = list_units()
        sample_names = choose_sample(units_before, args.per_group)
        # The sandbox names the units that carry its unusual settings.
        notable = set(os.environ.get("SANDBOX_NOTABLE_UNITS", "").split()) & set(units_before)
        sample_names = sorted(set(sample_names) | notable)
        before = ground_truth(sample_names, units_before)
        try:
            status, headers, body, elapsed, size = scrape(args.url)
        except (urllib.error.URLError, OSError) as e:
            failures.add("scrape failed: %s" % e)
            return finish(failures, proc, out_file, err_file, None)
        after = ground_truth(sample_names, list_units())

        failures.check(status == 200, "scrape answered %d" % status)
        failures.check(headers.get("Content-Type") == TEXT_CONTENT_TYPE,
                       "Content-Type %r, expected %r" % (headers.get("Content-Type"),
                                                         TEXT_CONTENT_TYPE))
        failures.check(headers.get("Content-Encoding") is None, "Content-Encoding %r without "
                       "Accept-Encoding" % headers.get("Content-Encoding"))
        families = parse_exposition(body, failures)
        checker = Checker(families, before, after, failures)
        checker.check_families_shape()
        checker.check_unit_selection()
        checker.check_sampled_units(sample_names)
        checker.check_boot_stages()
        checker.check_watchdog()
        checker.check_resolved()
        checker.check_expected_families_present()

        # The same series, compressed on request.
        try:
            _, gz_headers, gz_body, gz_elapsed, gz_size = scrape(args.url, gzip_ok=True)
            failures.check(gz_headers.get("Content-Encoding") == "gzip",
                           "no gzip answer to Accept-Encoding: gzip")
            gz_families = parse_exposition(gz_body, Failures())
            failures.check(series_set(gz_families) == series_set(families),
                           "the gzip scrape has other series than the plain one")
        except (urllib.error.URLError, OSError) as e:
            failures.add("gzip scrape failed: %s" % e)
            gz_elapsed, gz_size = None, None

        summary = {
            "sandbox set-up seconds": os.environ.get("SANDBOX_SETUP_SECONDS"),
            "units listed": len(units_before),
            "units selected": len(selected(units_before)),
            "units sampled": len(sample_names),
            "scrape seconds": round(elapsed, 3),
            "exposition bytes": size,
            "gzip scrape seconds": None if gz_elapsed is None else round(gz_elapsed, 3),
            "gzip bytes": gz_size,
            "samples": sum(len(f["samples"]) for f in families.values()),
        }
        return finish(failures, proc, out_file, err_file, (summary, families))
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()


def finish(failures, proc, out_file, err_file, result):
    if proc is not None:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(timeout=30)
                failures.check(rc == 0, "the exporter exited with status %d after SIGTERM" % rc)
            except subprocess.TimeoutExpired:
                failures.add("the exporter did not stop within 30 s of SIGTERM")
        else:
            failures.add("the exporter ended on its own with status %d" % proc.returncode)
        out_file.seek(0)
        stdout = out_file.read().decode("utf-8", "replace")
        err_file.seek(0)
        stderr = err_file.read().decode("utf-8", "replace")
        # Besides its listening and shutdown lines, stdout carries only collector failures.
        for line in stdout.splitlines():
            if not re.fullmatch(r"Listening and serving \S+ on \[http://[^\]]+\]|"
                                r"(Shutting down server\.\.\.)+", line):
                failures.add("exporter reported on stdout: %r" % line)
        if failures.items and stderr.strip():
            print("--- exporter stderr ---\n" + stderr.strip()[-4000:])

    if result:
        summary, families = result
        print("summary: " + ", ".join("%s %s" % (k, v) for k, v in summary.items()))
        for name in sorted(FAMILIES):
            print("  %-48s %5d" % (name, len(families.get(name, {"samples": []})["samples"])))
    for item in failures.items[:200]:
        print("FAIL: " + item)
    if len(failures.items) > 200:
        print("FAIL: ... and %d more" % (len(failures.items) - 200))
    print("check_exposition: %s" % ("FAILED (%d)" % len(failures.items) if failures.items
                                    else "all checks passed"))
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main())
