#!/usr/bin/env python3
"""The .deb as an operator installs it, under a real systemd as PID 1 (scripts/system-sandbox:
Debian's dbus-daemon as the system bus, journald, the shipped units untouched):

- dpkg -i creates the static user and the TLS folder; `systemctl enable --now unitscope`
  serves every unit that `systemctl list-units --all` lists (less the configured exclusions),
  every collector succeeds, and the log lands in its own folder without touching another
  exporter's file in the shared one;
- TLS from /etc/vela-exporter/tls: a renewed certificate is served after `systemctl reload`;
- the watchdog restarts a SIGSTOPped exporter; `systemctl stop` ends it after STOPPING=1;
- with the socket unit enabled, 20 restarts in a row, each followed by a scrape, are all
  answered and the socket stays up;
- installing the same .deb again keeps the service running; remove and purge leave nothing but
  what Debian policy keeps (the system user, the operator's own files);
- installed over the log folder that the dynamic-user packages left (a link into
  /var/log/private), the log is moved into a plain folder again unless another service shares
  it.

Outside the sandbox it starts one (root only; exit status 77 when it cannot).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
PORT = 9078
HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "..", "scripts", "system-sandbox")
CONFIG = "/etc/vela-exporter/unitscope.yaml"
TLS_DIR = "/etc/vela-exporter/tls"
LOG_DIR = "/var/log/vela-exporter"
LOG_FILE = f"{LOG_DIR}/unitscope/unitscope.log"
# The packaged unit_exclude.
EXCLUDED = re.compile(r".*\.(device)")

passed = 0
failed = 0


def log(text):
    print(f"installed_package: {text}", flush=True)


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        log(f"ok: {what}")
    else:
        failed += 1
        log(f"FAILED: {what}{': ' + detail if detail else ''}")
    return ok


def inside(*args, check_rc=True, timeout=120, stdin=None):
    """Runs a command in every namespace of the sandbox."""
    done = subprocess.run(["nsenter", "-t", os.environ["SANDBOX_PID"], "-a", *args],
                          capture_output=True, text=True, timeout=timeout, input=stdin)
    if check_rc and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: status {done.returncode}\n{done.stdout}{done.stderr}")
    return done


def on_network(*args, timeout=30):
    """Runs a host program (curl, openssl) in the sandbox's network namespace only."""
    return subprocess.run(["nsenter", "-t", os.environ["SANDBOX_PID"], "-n", *args],
                          capture_output=True, text=True, timeout=timeout)


def root_path(path):
    return os.environ["SANDBOX_ROOT"] + path


def write_inside(path, text, mode=0o644, owner="root", group="root"):
    inside("install", "-m", f"{mode:o}", "-o", owner, "-g", group, "/dev/stdin", path, stdin=text)


def show(unit, prop):
    return inside("systemctl", "show", "-p", prop, "--value", unit).stdout.strip()


def scrape(scheme="http", cacert=None, timeout=20):
    args = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(timeout)]
    if cacert:
        args += ["--cacert", cacert]
    done = on_network(*args, f"{scheme}://127.0.0.1:{PORT}/metrics", timeout=timeout + 10)
    body, _, code = done.stdout.rpartition("\n")
    return (int(code) if code.isdigit() else 0), body


def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    log(f"gave up waiting for {what} after {seconds} s")
    return False


def samples(body, family):
    """The label sets and values of one family, from the text exposition."""
    out = []
    for line in body.splitlines():
        if not line.startswith(family + "{") and not line.startswith(family + " "):
            continue
        head, _, value = line.rpartition(" ")
        labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', head))
        out.append((labels, value))
    return out


def listed_units():
    """What systemctl lists, less the exclusions: loaded units only (not-found and masked ones
    are listed too, and never exported), none matching unit_exclude."""
    rows = [line.split() for line in inside("systemctl", "list-units", "--all", "--plain",
                                            "--no-legend", "--no-pager").stdout.splitlines()]
    return {row[0] for row in rows
            if len(row) >= 2 and row[1] == "loaded" and not EXCLUDED.fullmatch(row[0])}


def exported_units(body):
    return {labels["name"] for labels, _ in samples(body, "systemd_unit_state")}


def main_pid():
    return int(show("unitscope.service", "MainPID") or 0)


# ------------------------------------------------------------------------------------------------

def install_and_serve(deb):
    shutil.copy(deb, root_path("/tmp/unitscope.deb"))
    done = inside("dpkg", "-i", "/tmp/unitscope.deb", check_rc=False)
    check("dpkg -i installs the package", done.returncode == 0, done.stdout + done.stderr)
    user = inside("getent", "passwd", "unitscope", check_rc=False).stdout.strip().split(":")
    check("the package made the system user unitscope, no login, no home",
          len(user) == 7 and int(user[2]) < 1000 and user[6] in ("/usr/sbin/nologin", "/sbin/nologin")
          and user[5] in ("/", "/nonexistent"), ":".join(user))
    tls = inside("stat", "-c", "%a %U %G", TLS_DIR, check_rc=False).stdout.strip()
    check("the TLS folder is 0750 root:unitscope", tls == "750 root unitscope", tls)
    check("nothing is enabled or started by the install",
          show("unitscope.service", "UnitFileState") == "disabled"
          and show("unitscope.service", "ActiveState") == "inactive")

    done = inside("systemctl", "enable", "--now", "unitscope.service", check_rc=False)
    check("systemctl enable --now unitscope starts the service", done.returncode == 0,
          done.stderr)
    check("the service runs as unitscope",
          show("unitscope.service", "ActiveState") == "active"
          and inside("ps", "-o", "user=", "-p", str(main_pid())).stdout.strip() == "unitscope")

    # A unit may come or go between the two lists (a job ending): the lists are read around the
    # scrape and compared again until they settle.
    exported = listed = set()
    body = ""
    for _ in range(5):
        before = listed_units()
        code, body = scrape()
        listed = listed_units()
        exported = exported_units(body)
        if code == 200 and before == listed and exported == listed:
            break
        time.sleep(0.5)
    log(f"systemctl list-units --all: {len(listed)} loaded units less the excluded; "
        f"systemd_unit_state: {len(exported)} units, {len(samples(body, 'systemd_unit_state'))} "
        f"samples")
    check("a scrape exports every unit systemctl lists, less the exclusions",
          exported == listed and len(listed) > 20,
          f"only listed: {sorted(listed - exported)[:10]}, only exported: "
          f"{sorted(exported - listed)[:10]}")
    success = samples(body, "unitscope_scrape_collector_success")
    failing = [labels["collector"] for labels, value in success if value != "1"]
    check("every collector succeeds", len(success) > 20 and not failing,
          f"{len(success)} collectors, failing: {failing}")
    check("the manager's state is read over the system bus",
          any(v == "1" for _, v in samples(body, "systemd_manager_state")))
    check("resolved is not there and not read (resolved: auto)",
          code == 200 and not samples(body, "systemd_resolved_cache_size")
          and not re.search(r"resolve1|Error getting",
                            inside("journalctl", "-u", "unitscope", "--no-pager",
                                   check_rc=False).stdout))

    owner = inside("stat", "-c", "%U %a", LOG_FILE, check_rc=False).stdout.strip()
    check("the log is written in its own folder, by unitscope", owner.startswith("unitscope "),
          owner or "no log file")
    shared = inside("stat", "-c", "%U %G %a", LOG_DIR).stdout.strip()
    other = inside("stat", "-c", "%U %G %a", f"{LOG_DIR}/other-exporter.log").stdout.strip()
    check("the shared log folder and the other exporter's file keep their owners",
          shared == "root root 755" and other == "nobody nogroup 640", f"{shared}; {other}")
    journal = inside("journalctl", "-u", "unitscope", "--no-pager", check_rc=False).stdout
    check("the journal has the exporter's start and no bus connection failure",
          "Listening and serving unitscope" in journal and "dbus connection" not in journal,
          journal[-2000:])


# ------------------------------------------------------------------------------------------------

def make_certificate(work, name):
    """A CA (made once) and a server certificate for 127.0.0.1 signed by it."""
    ca_key, ca_crt = f"{work}/ca.key", f"{work}/ca.crt"
    if not os.path.exists(ca_crt):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "30", "-subj", "/CN=test-ca",
                        "-keyout", ca_key, "-out", ca_crt], check=True, capture_output=True)
    key, csr, crt = f"{work}/{name}.key", f"{work}/{name}.csr", f"{work}/{name}.crt"
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", f"/CN={name}", "-keyout", key, "-out", csr],
                   check=True, capture_output=True)
    ext = f"{work}/{name}.ext"
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", crt],
                   check=True, capture_output=True)
    return crt, key


def install_tls_files(crt, key):
    """As a renewal tool would: new files renamed over the old, root:unitscope 0640."""
    for source, target in ((crt, "server.crt"), (key, "server.key")):
        with open(source) as f:
            write_inside(f"{TLS_DIR}/.{target}.new", f.read(), mode=0o640, group="unitscope")
        inside("mv", "-f", f"{TLS_DIR}/.{target}.new", f"{TLS_DIR}/{target}")


def served_certificate_cn():
    done = subprocess.run(["nsenter", "-t", os.environ["SANDBOX_PID"], "-n", "openssl",
                           "s_client", "-connect", f"127.0.0.1:{PORT}"],
                          input="", capture_output=True, text=True, timeout=20)
    found = re.search(r"subject=CN ?= ?(\S+)", done.stdout)
    return found.group(1) if found else None


def tls_and_reload(work):
    crt, key = make_certificate(work, "first")
    install_tls_files(crt, key)
    write_inside("/etc/vela-exporter/web-config.yml",
                 "tls_server_config:\n  cert_file: tls/server.crt\n  key_file: tls/server.key\n")
    with open(root_path(CONFIG)) as f:
        config = f.read()
    config = re.sub(r'(?m)^web_config_file: .*$', 'web_config_file: /etc/vela-exporter/web-config.yml',
                    config)
    write_inside(CONFIG, config)
    # Turning TLS on needs a restart; renewals then need only a reload.
    inside("systemctl", "restart", "unitscope.service")
    shutil.copy(f"{work}/ca.crt", root_path("/tmp/ca.crt"))
    code, _ = scrape("https", cacert=f"{work}/ca.crt")
    check("TLS from /etc/vela-exporter/tls serves the scrape", code == 200, f"status {code}")
    check("the first certificate is served", served_certificate_cn() == "first",
          str(served_certificate_cn()))

    crt, key = make_certificate(work, "renewed")
    install_tls_files(crt, key)
    pid = main_pid()
    done = inside("systemctl", "reload", "unitscope.service", check_rc=False)
    check("systemctl reload succeeds without a restart",
          done.returncode == 0 and main_pid() == pid, done.stderr)
    check("after the reload the renewed certificate is served",
          wait_for("the renewed certificate", lambda: served_certificate_cn() == "renewed", 10),
          str(served_certificate_cn()))
    code, _ = scrape("https", cacert=f"{work}/ca.crt")
    check("a scrape over the renewed certificate is answered", code == 200, f"status {code}")

    # Back to plain HTTP for the rest.
    write_inside(CONFIG, re.sub(r'(?m)^web_config_file: .*$', 'web_config_file: ""', config))
    inside("systemctl", "restart", "unitscope.service")


# ------------------------------------------------------------------------------------------------

def unit_groups():
    """The opt-in unit groups under the shipped hardened unit: the cgroup files it reads are
    read-only there, and the manager's Result reads pass its filters."""
    shipped = inside("cat", CONFIG).stdout
    mode, owner, group = inside("stat", "-c", "%a %U %G", CONFIG).stdout.split()
    keep = dict(mode=int(mode, 8), owner=owner, group=group)
    write_inside(CONFIG, shipped.replace("  unit_details: false\n", "  unit_details: true\n")
                 .replace("  unit_pressure: false\n", "  unit_pressure: true\n"), **keep)
    try:
        inside("systemctl", "restart", "unitscope.service")
        wait_for("the restarted exporter", lambda: scrape()[0] == 200, 30)
        code, body = scrape()
        success = {labels["collector"]: value
                   for labels, value in samples(body, "unitscope_scrape_collector_success")}
        check("with unit_details and unit_pressure on, every collector succeeds",
              code == 200 and success.get("systemd_unit_pressure") == "1"
              and all(v == "1" for v in success.values()),
              f"status {code}, {[c for c, v in success.items() if v != '1']}")
        own = [labels.get("result") for labels, _ in samples(body, "systemd_unit_result")
               if labels.get("name") == "unitscope.service"]
        check("the exporter's own unit has its result", own == ["success"], str(own))
        # Where the kernel has the pressure files for the exporter's own cgroup, it reads them.
        group = show("unitscope.service", "ControlGroup")
        mounts = [line.split() for line in inside("cat", "/proc/1/mountinfo").stdout.splitlines()]
        roots = [f[4] for f in mounts if "-" in f and f[f.index("-") + 1] == "cgroup2"]
        have = [r for r in roots if inside("test", "-r", f"{r}{group}/cpu.pressure",
                                           check_rc=False).returncode == 0]
        waiting = [labels for labels, _ in samples(body,
                                                   "systemd_unit_pressure_waiting_seconds_total")
                   if labels.get("name") == "unitscope.service"]
        log(f"cgroup2 mounts {roots}; the exporter's cpu.pressure under {have}; "
            f"its pressure samples: {len(waiting)}")
        if have:
            check("the hardened unit reads its own cgroup's pressure files",
                  {labels.get("resource") for labels in waiting} >= {"cpu", "io"}, str(waiting))
        journal = inside("journalctl", "-u", "unitscope", "--no-pager", check_rc=False).stdout
        check("no cgroup file refused", "could not be read" not in journal
              and "cannot open the cgroup hierarchy" not in journal, journal[-1500:])
    finally:
        write_inside(CONFIG, shipped, **keep)
        inside("systemctl", "restart", "unitscope.service")
        wait_for("the exporter with the shipped configuration", lambda: scrape()[0] == 200, 30)


def watchdog_and_stop():
    pid = main_pid()
    restarts = int(show("unitscope.service", "NRestarts") or 0)
    inside("kill", "-STOP", str(pid))
    # WatchdogSec=30s, then RestartSec=5s.
    restarted = wait_for("the watchdog's restart",
                         lambda: main_pid() not in (0, pid)
                         and show("unitscope.service", "ActiveState") == "active", 60)
    check("the watchdog restarts a stopped exporter",
          restarted and int(show("unitscope.service", "NRestarts")) == restarts + 1,
          f"NRestarts {show('unitscope.service', 'NRestarts')}")
    code, _ = scrape()
    check("the restarted exporter serves", code == 200, f"status {code}")

    # The manager logs each notification it takes at debug level, into the journal.
    inside("systemd-analyze", "log-level", "debug")
    since = inside("date", "+%Y-%m-%d %H:%M:%S").stdout.strip()
    pid = main_pid()
    done = inside("systemctl", "stop", "unitscope.service", check_rc=False)
    inside("systemd-analyze", "log-level", "info")
    journal = inside("journalctl", "-u", "unitscope.service", "--since", since, "--no-pager",
                     check_rc=False).stdout
    check("systemctl stop ends the exporter after it says STOPPING=1",
          done.returncode == 0
          and re.search(rf"Got notification message from PID {pid} \(STOPPING=1", journal)
          is not None and show("unitscope.service", "Result") == "success"
          and show("unitscope.service", "ActiveState") == "inactive",
          f"Result {show('unitscope.service', 'Result')}; {journal[-1500:]}")


def socket_restarts():
    done = inside("systemctl", "enable", "--now", "unitscope.socket", check_rc=False)
    check("systemctl enable --now unitscope.socket", done.returncode == 0, done.stderr)
    code, _ = scrape()
    check("the first connection starts the service on the socket", code == 200, f"status {code}")
    answered = 0
    for i in range(20):
        restart = inside("systemctl", "restart", "unitscope.service", check_rc=False)
        code, _ = scrape(timeout=10)
        if restart.returncode == 0 and code == 200:
            answered += 1
        else:
            log(f"restart {i + 1}: systemctl status {restart.returncode}, scrape {code}")
    check("20 restarts in a row, a scrape after each: all answered", answered == 20,
          f"{answered} of 20; socket Result={show('unitscope.socket', 'Result')}")
    check("the socket unit is still listening",
          show("unitscope.socket", "ActiveState") == "active"
          and show("unitscope.socket", "Result") == "success",
          f"{show('unitscope.socket', 'ActiveState')} {show('unitscope.socket', 'Result')}")


# ------------------------------------------------------------------------------------------------

# Outside these the install, remove and purge leave traces by design: dpkg's own records, the
# journal, the manager's state, and the operator's files made by this test.
SNAPSHOT_ROOTS = ("/etc", "/usr", "/lib", "/var", "/opt", "/srv")
KEPT = re.compile(r"^(/var/lib/dpkg/|/var/log/journal|/var/log/dpkg\.log|/var/log/apt/|"
                  r"/var/cache/|/var/lib/systemd/(catalog|timers|random-seed)|/etc/ld\.so\.cache|"
                  r"/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$)")


def snapshot():
    listing = inside("find", *SNAPSHOT_ROOTS, "-xdev", "-printf", "%p %M %u %g\n",
                     check_rc=False, timeout=300).stdout
    return {line for line in listing.splitlines() if not KEPT.match(line.split(" ")[0])}


def upgrade_remove_purge(before):
    inside("systemctl", "disable", "--now", "unitscope.socket")
    inside("systemctl", "start", "unitscope.service")
    pid = main_pid()
    done = inside("dpkg", "-i", "/tmp/unitscope.deb", check_rc=False)
    check("installing the same .deb again succeeds", done.returncode == 0, done.stderr)
    check("the upgrade restarts the running service onto the new binary",
          show("unitscope.service", "ActiveState") == "active" and main_pid() not in (0, pid))
    with open(root_path(CONFIG)) as f:
        check("the upgrade keeps the configuration as edited", "web_config_file: \"\"" in f.read())

    done = inside("dpkg", "-r", "unitscope", check_rc=False)
    check("dpkg -r removes the package and stops the service",
          done.returncode == 0 and show("unitscope.service", "ActiveState") in ("inactive", ""),
          done.stderr)
    check("remove keeps the configuration and the log",
          os.path.exists(root_path(CONFIG)) and os.path.exists(root_path(LOG_FILE)))
    done = inside("dpkg", "-P", "unitscope", check_rc=False)
    check("dpkg -P purges the package", done.returncode == 0, done.stderr)

    # The operator's own files: the TLS files and the web configuration made above.
    after = snapshot()
    own = re.compile(r"^(/etc/vela-exporter(/tls)?(/server\.(crt|key)|/web-config\.yml)?|"
                     r"/etc/systemd/system/.*unitscope.*) ")
    added = sorted(line for line in after - before if not own.match(line))
    removed = sorted(before - after)
    check("purge leaves nothing but the operator's files and the system user",
          not added and not removed, f"added {added[:20]}, removed {removed[:20]}")
    check("purge keeps the system user (Debian policy)",
          inside("getent", "passwd", "unitscope", check_rc=False).returncode == 0)
    check("purge keeps the other exporter's log",
          os.path.exists(root_path(f"{LOG_DIR}/other-exporter.log")))
    check("purge keeps the operator's TLS files",
          os.path.exists(root_path(f"{TLS_DIR}/server.key")))


def upgrade_from_dynamic_user():
    """The packages with DynamicUser=yes left the shared log folder as a link into
    /var/log/private; a folder that holds only unitscope's log is made plain again on install,
    one shared with another service is left alone."""
    for shared in (False, True):
        what = "shared with another service" if shared else "of unitscope alone"
        inside("rm", "-rf", LOG_DIR, "/var/log/private")
        inside("install", "-d", "-m", "0700", "/var/log/private")
        inside("install", "-d", "-m", "0755", "-o", "61234", "-g", "61234",
               "/var/log/private/vela-exporter")
        write_inside("/var/log/private/vela-exporter/unitscope.log", "old line\n", owner="61234",
                     group="61234")
        if shared:
            write_inside("/var/log/private/vela-exporter/other.log", "x\n", owner="61235",
                         group="61235")
        inside("ln", "-s", "private/vela-exporter", LOG_DIR)
        done = inside("dpkg", "-i", "/tmp/unitscope.deb", check_rc=False)
        check(f"install over a dynamic user's log folder {what}", done.returncode == 0,
              done.stderr)
        if shared:
            check("a shared folder is left as it was, and the operator told",
                  os.path.islink(root_path(LOG_DIR)) and "cannot write its log" in done.stderr,
                  done.stderr)
        else:
            inside("systemctl", "start", "unitscope.service")
            inside("systemctl", "stop", "unitscope.service")
            layout = inside("stat", "-c", "%F %U %a", LOG_DIR, f"{LOG_DIR}/unitscope",
                            check_rc=False).stdout.split("\n")
            with open(root_path(LOG_FILE)) as f:
                text = f.read()
            check("the folder is plain again and the old log goes on in unitscope/",
                  layout[:2] == ["directory root 755", "directory unitscope 750"]
                  and text.startswith("old line\n") and "unitscope" in text[9:],
                  f"{layout} {text[:200]!r}")
        inside("dpkg", "-P", "unitscope")


def run_checks(deb):
    # Another vela exporter's log in the shared folder, owned by its own user: there before the
    # package, and after it.
    inside("mkdir", "-p", LOG_DIR)
    write_inside(f"{LOG_DIR}/other-exporter.log", "first line\n", mode=0o640, owner="nobody",
                 group="nogroup")
    before = snapshot()
    work = tempfile.mkdtemp(prefix="unitscope-installed.")
    try:
        install_and_serve(deb)
        unit_groups()
        tls_and_reload(work)
        watchdog_and_stop()
        socket_restarts()
        upgrade_remove_purge(before)
        upgrade_from_dynamic_user()
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        check("the run went through", False, str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if failed:
            log("the exporter's journal:")
            print(inside("journalctl", "-u", "unitscope", "--no-pager", "-n", "40",
                         check_rc=False).stdout, flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--deb", required=True, help="the .deb to install")
    args = parser.parse_args()
    deb = os.path.abspath(args.deb)
    if not os.path.isfile(deb):
        log(f"no package at {deb}")
        return 1
    if "SANDBOX_PID" not in os.environ:
        if os.geteuid() != 0:
            log("skipped: needs root")
            return SKIP
        for tool in ("curl", "openssl", "nsenter"):
            if shutil.which(tool) is None:
                log(f"skipped: {tool} is not installed")
                return SKIP
        return subprocess.run([SANDBOX, "run", "--", sys.executable, os.path.abspath(__file__),
                               "--deb", deb]).returncode
    return run_checks(deb)


if __name__ == "__main__":
    sys.exit(main())
