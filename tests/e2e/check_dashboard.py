#!/usr/bin/env python3
"""The Grafana dashboard as a file, without Grafana: no two panels share a grid cell and none
reaches past the 24 columns; every panel, query and query variable takes its data source from
the `datasource` variable, so the file works both imported through the web page and provisioned
from disk (where no `__inputs` are filled in); every variable a query uses is defined; the
legends of a panel stay apart when several hosts are selected: a series that keeps its instance
and job labels names both, an aggregate names the labels it keeps; and the job variable offers,
and by default selects, the jobs that scrape unitscope only: its "All" is those jobs, not a
regex that takes in the Prometheus server's own process_* and scrape_* series as well.

With systemd.user_managers the unit and manager families carry a `manager` label (system,
user@UID): the manager variable lists its values and by default selects All, which also takes
in hosts without the label; every query on those families is filtered by it, names the
manager in its legend where it lists units or managers, and joins or sums a unit's name only
together with its manager, so that a system and a user unit of one name stay two.

Before the real file, each check runs on copies of it with one known fault put in (the fault
must be found), so a check that finds nothing cannot pass unnoticed. The queries themselves are
run against a real Prometheus by check_prometheus.py.

Exit status 0 when everything holds, 1 otherwise (every finding listed).
"""

import argparse
import copy
import itertools
import json
import os
import re
import sys

DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "..", "..", "docs", "dashboards", "unitscope.json")
COLUMNS = 24
DATASOURCE = "${datasource}"
GRAFANA_VARIABLES = {"__rate_interval", "__interval", "__range", "__interval_ms", "__range_s"}
# An aggregation at the top of an expression: its `by` labels are all its series keep.
AGGREGATION = re.compile(
    r"^\s*(sum|count|avg|min|max|group|stddev|stdvar)\s*(?:by\s*\(([^)]*)\))?\s*\(")
# Series only unitscope exports: a variable on these lists the exporter's jobs and no other.
UNITSCOPE_SERIES = re.compile(r"^label_values\(\s*(systemd_\w+|unitscope_\w+|"
                              r"instance:unitscope_exporter:present)\b")
# An "All" that matches every job rather than the variable's own values.
CATCH_ALL = re.compile(r"^\.?[*+]$")
# The families that carry `manager` with systemd.user_managers, and one selector of them.
MANAGER_FAMILY = r"(?:systemd_(?:unit|service|socket|timer)_\w+|systemd_manager_state|" \
                 r"systemd_failed_units|systemd_queued_jobs|systemd_version_info|systemd_units\b)"
MANAGER_SELECTOR = re.compile(r"\b(%s)\s*(\{[^}]*\})?" % MANAGER_FAMILY)
MANAGER_FILTER = 'manager=~"$manager"'
# Label lists of `on (...)` and `by (...)`.
LABEL_LIST = re.compile(r"\b(on|by)\s*\(([^)]*)\)")
# Values the manager variable's All must match: a host without the label, and every manager.
MANAGER_VALUES = ("", "system", "user@1000")


def all_panels(dashboard):
    """Every panel, those kept inside collapsed rows included."""
    out = []
    for panel in dashboard.get("panels", []):
        out.append(panel)
        out.extend(panel.get("panels", []))
    return out


def check_grid(dashboard, findings):
    placed = []
    ids = set()
    for panel in all_panels(dashboard):
        title = panel.get("title", "?")
        if panel.get("id") in ids:
            findings.append("panel %r: id %s used twice" % (title, panel.get("id")))
        ids.add(panel.get("id"))
        grid = panel.get("gridPos", {})
        try:
            x, y, w, h = (grid[k] for k in "xywh")
        except KeyError:
            findings.append("panel %r: gridPos %s lacks x, y, w or h" % (title, grid))
            continue
        if not all(isinstance(v, int) for v in (x, y, w, h)) or x < 0 or y < 0 or w < 1 or h < 1:
            findings.append("panel %r: gridPos %s" % (title, grid))
            continue
        if x + w > COLUMNS:
            findings.append("panel %r: reaches column %d of %d" % (title, x + w, COLUMNS))
        placed.append((title, x, y, w, h))
    for (a, ax, ay, aw, ah), (b, bx, by, bw, bh) in itertools.combinations(placed, 2):
        if ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah:
            findings.append("panels %r and %r share grid cells" % (a, b))


def check_datasource(dashboard, findings):
    variables = dashboard.get("templating", {}).get("list", [])
    sources = [v for v in variables if v.get("name") == "datasource"]
    if not (sources and sources[0].get("type") == "datasource"
            and sources[0].get("query") == "prometheus"):
        findings.append("no template variable `datasource` of type datasource for prometheus")
    if "${DS_" in json.dumps(dashboard):
        findings.append("a ${DS_...} reference, which only an import through the web page fills in")

    def uses_variable(owner, what):
        ds = owner.get("datasource")
        if not isinstance(ds, dict) or ds.get("uid") != DATASOURCE:
            findings.append("%s: data source %s, not %s" % (what, ds, DATASOURCE))

    for panel in all_panels(dashboard):
        if panel.get("type") == "row":
            continue
        title = panel.get("title", "?")
        uses_variable(panel, "panel %r" % title)
        for target in panel.get("targets", []):
            uses_variable(target, "panel %r query %s" % (title, target.get("refId")))
    for variable in variables:
        if variable.get("type") == "query":
            uses_variable(variable, "variable %r" % variable.get("name"))


def check_variables(dashboard, findings):
    defined = {v.get("name") for v in dashboard.get("templating", {}).get("list", [])}
    texts = [("panel %r" % p.get("title", "?"), t.get("expr", ""))
             for p in all_panels(dashboard) for t in p.get("targets", [])]
    texts += [("variable %r" % v.get("name"), v.get("definition", ""))
              for v in dashboard.get("templating", {}).get("list", [])]
    for where, text in texts:
        for name in re.findall(r"\$\{?(\w+)", text):
            if name not in defined and name not in GRAFANA_VARIABLES:
                findings.append("%s uses $%s, which is not defined" % (where, name))


def kept_labels(expr):
    """The labels every series of the expression keeps, when a top-level aggregation says so;
    None when the series keep their own labels."""
    m = AGGREGATION.match(expr)
    if not m:
        return None
    return {label.strip() for label in (m.group(2) or "").split(",") if label.strip()}


def check_legends(dashboard, findings):
    for panel in all_panels(dashboard):
        if panel.get("type") in ("row", "table"):
            continue
        title = panel.get("title", "?")
        legends = []
        for target in panel.get("targets", []):
            legend = target.get("legendFormat", "")
            if legend in ("", "__auto"):
                continue  # Grafana names the series by all their labels
            legends.append(legend)
            named = set(re.findall(r"\{\{\s*(\w+)\s*\}\}", legend))
            expr = target.get("expr", "")
            kept = kept_labels(expr)
            needed = {"instance", "job"} if kept is None else kept
            if kept is None and MANAGER_SELECTOR.search(expr):
                needed = needed | {"manager"}
            if not needed <= named:
                findings.append("panel %r: legend %r does not name %s, so the series of "
                                "several hosts or managers share it"
                                % (title, legend, sorted(needed - named)))
        if len(set(legends)) != len(legends):
            findings.append("panel %r: two queries with the legend %r" % (title, legends))


def check_job_variable(dashboard, findings):
    jobs = [v for v in dashboard.get("templating", {}).get("list", []) if v.get("name") == "job"]
    if not jobs:
        findings.append("no template variable `job`")
        return
    job = jobs[0]
    if not UNITSCOPE_SERIES.match(job.get("definition", "")):
        findings.append("variable job: %r does not list the jobs of unitscope's own series"
                        % job.get("definition"))
    if "allValue" in job and job["allValue"] is not None and CATCH_ALL.match(job["allValue"]):
        findings.append("variable job: All is %r, every job of the server, not the variable's "
                        "own values" % job["allValue"])
    if not job.get("includeAll") or job.get("current", {}).get("value") not in (
            ["$__all"], "$__all"):
        findings.append("variable job: the default is %s, not All of unitscope's jobs"
                        % job.get("current"))


def check_manager_variable(dashboard, findings):
    managers = [v for v in dashboard.get("templating", {}).get("list", [])
                if v.get("name") == "manager"]
    if not managers:
        findings.append("no template variable `manager`")
    else:
        manager = managers[0]
        definition = manager.get("definition", "")
        if not re.match(r"^label_values\(\s*%s\b.*,\s*manager\s*\)$" % MANAGER_FAMILY,
                        definition):
            findings.append("variable manager: %r does not list the manager label of a unit "
                            "or manager family" % definition)
        all_value = manager.get("allValue")
        if not manager.get("includeAll") or not isinstance(all_value, str) or not all(
                re.fullmatch(all_value, value) for value in MANAGER_VALUES):
            findings.append("variable manager: All is %r, which must match %s (a host without "
                            "the label is the empty value)" % (all_value, list(MANAGER_VALUES)))
        if manager.get("current", {}).get("value") not in (["$__all"], "$__all"):
            findings.append("variable manager: the default is %s, not All"
                            % manager.get("current"))
    for panel in all_panels(dashboard):
        title = panel.get("title", "?")
        for target in panel.get("targets", []):
            expr = target.get("expr", "")
            selectors = MANAGER_SELECTOR.findall(expr)
            for family, matchers in selectors:
                if MANAGER_FILTER not in matchers:
                    findings.append("panel %r: %s is not filtered by %s"
                                    % (title, family, MANAGER_FILTER))
            if not selectors:
                continue
            for keyword, labels in LABEL_LIST.findall(expr):
                names = {label.strip() for label in labels.split(",")}
                if "name" in names and "manager" not in names:
                    findings.append("panel %r: %s (%s) takes a system and a user unit of one "
                                    "name for one" % (title, keyword, labels))


CHECKS = (check_grid, check_datasource, check_variables, check_legends, check_job_variable,
          check_manager_variable)


def findings_of(dashboard):
    findings = []
    for check in CHECKS:
        check(dashboard, findings)
    return findings


def panel_titled(dashboard, title):
    return next(p for p in all_panels(dashboard) if p.get("title") == title)


def faults(dashboard):
    """(what, the dashboard with it) for faults each check must find."""
    def variant(change):
        copied = copy.deepcopy(dashboard)
        change(copied)
        return copied

    def overlap(d):  # how "Booted at" sat on "Boot finished after"
        panel_titled(d, "Booted at")["gridPos"]["y"] = \
            panel_titled(d, "Boot finished after")["gridPos"]["y"]

    def too_wide(d):
        panel_titled(d, "Booted at")["gridPos"]["w"] += 1

    def input_only(d):
        panel_titled(d, "Booted at")["datasource"]["uid"] = "${DS_PROMETHEUS}"

    def no_variable(d):
        d["templating"]["list"] = [v for v in d["templating"]["list"]
                                   if v.get("name") != "datasource"]

    def legend_without_host(d):
        panel_titled(d, "Boot timeline")["targets"][0]["legendFormat"] = "{{stage}}"

    def aggregate_legend(d):
        panel_titled(d, "Unit states over time")["targets"][0]["legendFormat"] = "units"

    def same_legend(d):
        targets = panel_titled(d, "DNSSEC verdicts")["targets"]
        targets[1]["legendFormat"] = targets[0]["legendFormat"]

    def legend_without_job(d):
        target = panel_titled(d, "Exporter CPU")["targets"][0]
        target["legendFormat"] = target["legendFormat"].replace("{{job}}/", "")

    def job_variable(d):
        return next(v for v in d["templating"]["list"] if v.get("name") == "job")

    def all_jobs(d):  # how the Prometheus server's own process showed as an exporter
        job_variable(d)["allValue"] = ".*"

    def jobs_of_up(d):
        job_variable(d)["definition"] = "label_values(up, job)"

    def no_default(d):
        job_variable(d)["current"] = {}

    def unknown_variable(d):
        target = panel_titled(d, "Booted at")["targets"][0]
        target["expr"] = target["expr"].replace("$instance", "$host")

    def manager_variable(d):
        return next(v for v in d["templating"]["list"] if v.get("name") == "manager")

    def no_manager_variable(d):
        d["templating"]["list"] = [v for v in d["templating"]["list"]
                                   if v.get("name") != "manager"]

    def managers_with_label_only(d):  # hosts without systemd.user_managers would vanish
        manager_variable(d)["allValue"] = ".+"

    def managers_of_boot(d):  # the boot families never carry the label
        manager_variable(d)["definition"] = "label_values(systemd_boot_time_seconds, manager)"

    def unfiltered_units(d):
        target = panel_titled(d, "Socket connections")["targets"][0]
        target["expr"] = target["expr"].replace("," + MANAGER_FILTER, "")

    def unfiltered_unit_counts(d):  # systemd_units is a manager family, not a unit one
        target = panel_titled(d, "All units by state")["targets"][0]
        target["expr"] = target["expr"].replace("," + MANAGER_FILTER, "")

    def legend_without_manager(d):
        target = panel_titled(d, "Memory (top 10)")["targets"][0]
        target["legendFormat"] = target["legendFormat"].replace(" {{manager}}", "")

    def join_without_manager(d):
        target = panel_titled(d, "Tasks against their limit (top 10)")["targets"][0]
        target["expr"] = target["expr"].replace("manager, name)", "name)")

    return [("overlapping panels", variant(overlap)),
            ("a panel past the last column", variant(too_wide)),
            ("an __inputs data source", variant(input_only)),
            ("no datasource variable", variant(no_variable)),
            ("a legend without the instance", variant(legend_without_host)),
            ("an aggregate's legend without its labels", variant(aggregate_legend)),
            ("two queries with one legend", variant(same_legend)),
            ("a legend without the job", variant(legend_without_job)),
            ("a job variable whose All matches every job", variant(all_jobs)),
            ("a job variable over up", variant(jobs_of_up)),
            ("a job variable without its default", variant(no_default)),
            ("an undefined variable", variant(unknown_variable)),
            ("no manager variable", variant(no_manager_variable)),
            ("a manager variable whose All leaves out hosts without the label",
             variant(managers_with_label_only)),
            ("a manager variable over a family without the label", variant(managers_of_boot)),
            ("a unit query not filtered by manager", variant(unfiltered_units)),
            ("a count of all units not filtered by manager", variant(unfiltered_unit_counts)),
            ("a unit legend without the manager", variant(legend_without_manager)),
            ("a join on a unit's name without the manager", variant(join_without_manager))]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dashboard", default=DASHBOARD)
    args = parser.parse_args()
    with open(args.dashboard) as f:
        dashboard = json.load(f)
    failed = []
    for what, broken in faults(dashboard):
        if not findings_of(broken):
            failed.append("the checks miss %s" % what)
    findings = findings_of(dashboard)
    failed += findings
    panels = [p for p in all_panels(dashboard) if p.get("type") != "row"]
    print("check_dashboard: %d panels, %d queries" % (
        len(panels), sum(len(p.get("targets", [])) for p in panels)))
    for item in failed:
        print("FAIL: " + item)
    print("check_dashboard: %s" % ("FAILED (%d)" % len(failed) if failed
                                   else "all checks passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
