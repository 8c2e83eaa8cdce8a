#!/usr/bin/env python3
"""The landing page as a person sees it: headless Chromium opens "/" of the real exporter, the
page's DOM is checked, a screenshot is written into the build folder and must not be blank, and a
mouse click on the metrics link must bring up the exposition. The icon is decoded here, apart from
the exporter's own code.

The exporter runs in private network and mount namespaces (loopback only, an empty /run), reading
a fake systemd manager on the private socket path, so nothing of the machine is touched.
Exit status 77 (skipped) without root, namespaces or Chromium.
"""

import argparse
import base64
import collections
import fcntl
import html.parser
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

SKIP = 77
PORT = 9078
BASE = f"http://127.0.0.1:{PORT}"
NAME = "unitscope"
# Generous: only there so that a broken build cannot hang the run.
PATIENCE = 60.0

CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--window-size=1024,768",
    "--remote-debugging-pipe",
]

SCENARIO = {
    "bus": False,
    "private_socket": "/run/systemd/private",
    "units": [
        {
            "name": "demo.service",
            "load_state": "loaded",
            "active_state": "active",
            "sub_state": "running",
        }
    ],
}
EXPECTED_SAMPLE = 'systemd_unit_state{name="demo.service",state="active",type="service"} 1'


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def __call__(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"ok: {what}")
        else:
            self.failed.append(what)
            print(f"FAILED: {what}" + (f"\n  {detail}" if detail else ""))
        return ok


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP)


# --- independent decoders -------------------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png(data):
    """(width, height, channels, rows) of an 8-bit, non-interlaced grey, RGB or RGBA PNG."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG")
    pos, idat, header = len(PNG_SIGNATURE), [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("no IHDR")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or interlace != 0 or channels is None:
        raise ValueError(f"unsupported PNG: depth {depth}, colour {colour}, interlace {interlace}")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise ValueError("PNG data has the wrong length")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1 : start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                upper_left = prev[i - channels] if i >= channels else 0
                line[i] = (line[i] + paeth(left, prev[i], upper_left)) & 0xFF
        elif kind != 0:
            raise ValueError(f"unknown PNG filter {kind}")
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def decode_ico(data):
    """(width, height, bits per pixel, alpha values) of the first image of an ICO file."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count < 1:
        raise ValueError(f"not an icon: reserved {reserved}, type {kind}, {count} images")
    w, h, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6)
    width, height = w or 256, h or 256
    image = data[offset : offset + size]
    if len(image) != size:
        raise ValueError("image data runs past the end of the file")
    if image.startswith(PNG_SIGNATURE):
        pw, ph, channels, rows = decode_png(image)
        if channels != 4:
            return pw, ph, channels * 8, []
        return pw, ph, 32, [row[i] for row in rows for i in range(3, len(row), 4)]
    header_size, bw, bh, _, bitcount, compression = struct.unpack_from("<IiiHHI", image, 0)
    if (bw, bh) != (width, 2 * height):
        raise ValueError(f"bitmap is {bw}x{bh}, directory says {width}x{height} (x2 for the mask)")
    if bitcount != 32 or compression != 0:
        raise ValueError(f"bitmap has {bitcount} bits per pixel, compression {compression}")
    colour_bytes = width * height * 4
    mask_bytes = (width + 31) // 32 * 4 * height
    if header_size + colour_bytes + mask_bytes > len(image):
        raise ValueError("bitmap shorter than its pixels and mask")
    pixels = image[header_size : header_size + colour_bytes]
    return width, height, bits, list(pixels[3::4])


class PageParser(html.parser.HTMLParser):
    """The parts of the landing page that a person relies on."""

    def __init__(self):
        super().__init__()
        self.title = ""
        self.h1 = ""
        self.links = []  # (href, text) of the anchors inside list items
        self.icons = []  # (href, type) of <link rel="icon">
        self.version = ""
        self._open = []
        self._anchor = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "link" and attrs.get("rel") == "icon":
            self.icons.append((attrs.get("href"), attrs.get("type")))
            return
        if tag == "a" and "li" in self._open:
            self._anchor = [attrs.get("href"), ""]
        if tag == "p" and "version" in (attrs.get("class") or "").split():
            tag = "p.version"
        self._open.append(tag)

    def handle_endtag(self, tag):
        if tag == "a" and self._anchor is not None:
            self.links.append((self._anchor[0], self._anchor[1].strip()))
            self._anchor = None
        while self._open:
            if self._open.pop().split(".")[0] == tag:
                break

    def handle_data(self, data):
        if not self._open:
            return
        current = self._open[-1]
        if current == "title":
            self.title += data
        elif current == "h1":
            self.h1 += data
        elif current == "p.version":
            self.version += data
        if self._anchor is not None:
            self._anchor[1] += data


# --- the browser ------------------------------------------------------------------------------


class Browser:
    """Chromium driven over the DevTools protocol on a pipe (fds 3 and 4 of the child)."""

    def __init__(self, chromium, profile, log):
        commands_r, self._commands = os.pipe()
        self._replies, replies_w = os.pipe()
        # Far from 3 and 4, so that wiring them into place in the child clobbers nothing.
        high_r = fcntl.fcntl(commands_r, fcntl.F_DUPFD_CLOEXEC, 10)
        high_w = fcntl.fcntl(replies_w, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(commands_r)
        os.close(replies_w)

        def wire():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:")
        self.process = subprocess.Popen(
            [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "about:blank"],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            close_fds=False,
            preexec_fn=wire,
            env=env,
        )
        os.close(high_r)
        os.close(high_w)
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.session = None

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("the browser did not answer in time")
            ready, _, _ = select.select([self._replies], [], [], remaining)
            if ready:
                chunk = os.read(self._replies, 1 << 16)
                if not chunk:
                    raise ConnectionError("the browser closed its end of the pipe")
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + PATIENCE
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") != self._next_id:
                self._events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError(f"{method}: {reply['error']}")
            return reply.get("result", {})

    def forget(self, method):
        self._events = [e for e in self._events if e.get("method") != method]

    def wait_event(self, method):
        deadline = time.monotonic() + PATIENCE
        while True:
            for i, event in enumerate(self._events):
                if event.get("method") == method and event.get("sessionId") == self.session:
                    return self._events.pop(i).get("params", {})
            self._events.append(self._read_message(deadline))

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call(
            "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}, False
        )
        self.session = attached["sessionId"]
        self.call("Page.enable")

    def navigate(self, url):
        self.forget("Page.loadEventFired")
        reply = self.call("Page.navigate", {"url": url})
        if reply.get("errorText"):
            raise RuntimeError(f"navigating to {url}: {reply['errorText']}")
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression):
        reply = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in reply:
            raise RuntimeError(f"{expression}: {reply['exceptionDetails']}")
        return reply["result"].get("value")

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call(
                "Input.dispatchMouseEvent",
                {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
            )

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except (OSError, RuntimeError, TimeoutError, ConnectionError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._commands)
        os.close(self._replies)


# --- the run ----------------------------------------------------------------------------------


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_fake_manager(fake_service, scratch, log):
    os.makedirs("/run/systemd", exist_ok=True)
    scenario = os.path.join(scratch, "scenario.json")
    with open(scenario, "w") as out:
        json.dump(SCENARIO, out)
    fake = subprocess.Popen(
        [fake_service, scenario], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log
    )
    ready, _, _ = select.select([fake.stdout], [], [], PATIENCE)
    if not ready or fake.stdout.readline().strip() != b"ready":
        stop(fake)
        raise RuntimeError("the fake systemd manager did not come up")
    return fake


def start_exporter(exporter, log):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/run/no-bus")
    process = subprocess.Popen(
        [exporter], stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env
    )
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with urllib.request.urlopen(BASE + "/healthz", timeout=5) as reply:
                if reply.status == 200:
                    return process
        except (urllib.error.URLError, ConnectionError):
            time.sleep(0.05)
    stop(process)
    raise RuntimeError("the exporter did not come up (see exporter.log)")


def check_icon(check):
    with urllib.request.urlopen(BASE + "/favicon.ico", timeout=PATIENCE) as reply:
        content_type, data = reply.headers.get("Content-Type"), reply.read()
    check(content_type == "image/x-icon", "the icon is served as image/x-icon", content_type)
    try:
        width, height, bits, alpha = decode_ico(data)
    except (ValueError, struct.error, zlib.error) as error:
        check(False, "the icon decodes", str(error))
        return
    check((width, height) == (32, 32), "the icon is 32x32", f"{width}x{height}")
    check(bits == 32 and len(alpha) == 32 * 32, "the icon has an alpha channel", f"{bits} bits")
    check(
        0 in alpha and 255 in alpha,
        "the icon's alpha has transparent and opaque pixels",
        f"alpha values {sorted(set(alpha))[:8]}...",
    )


def check_landing_page(browser, check, version, out_dir):
    browser.navigate(BASE + "/")
    page = PageParser()
    page.feed(browser.evaluate("document.documentElement.outerHTML"))
    check(page.title == NAME, "the title is the program name", repr(page.title))
    check(page.h1.strip() == NAME, "the heading is the program name", repr(page.h1))
    expected_links = [("/metrics", "Metrics"), ("/healthz", "Health Check")]
    check(page.links == expected_links, "two links, metrics then health check", page.links)
    check(
        page.version.strip() == f"Version: {version}", "the version line", repr(page.version)
    )
    check(page.icons == [("/favicon.ico", "image/x-icon")], "the page names the icon", page.icons)

    # The whole page, the version line below the fold included.
    size = browser.call("Page.getLayoutMetrics")["cssContentSize"]
    clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
    shot = browser.call(
        "Page.captureScreenshot", {"format": "png", "clip": clip, "captureBeyondViewport": True}
    )
    shot = base64.b64decode(shot["data"])
    path = os.path.join(out_dir, "landing_page.png")
    with open(path, "wb") as out:
        out.write(shot)
    print(f"screenshot: {path}")
    try:
        width, height, channels, rows = decode_png(shot)
    except (ValueError, struct.error, zlib.error) as error:
        check(False, "the screenshot decodes", str(error))
        return
    colours = collections.Counter(
        row[x : x + channels] for row in rows[::4] for x in range(0, len(row), 4 * channels)
    )
    commonest = colours.most_common(1)[0][1] / sum(colours.values())
    check(
        len(colours) >= 50 and commonest < 0.5,
        "the screenshot is not blank",
        f"{width}x{height}: {len(colours)} colours, the commonest covers {commonest:.0%}",
    )


def check_metrics_link(browser, check):
    # Centre of the first link, in view: a real mouse click there must land on it.
    x, y = browser.evaluate(
        "(() => { const a = document.querySelector('ul li a'); a.scrollIntoView();"
        " const r = a.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"
    )
    browser.forget("Page.loadEventFired")
    browser.click(x, y)
    browser.wait_event("Page.loadEventFired")
    path, content_type, text = browser.evaluate(
        "[location.pathname, document.contentType, document.body ? document.body.innerText : '']"
    )
    check(path == "/metrics", "the click follows the link to /metrics", path)
    check(content_type == "text/plain", "the exposition is plain text", content_type)
    check(
        "# TYPE systemd_unit_state gauge" in text and EXPECTED_SAMPLE in text,
        "the browser shows the exposition",
        text[:300],
    )


def run_inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # An empty /run: no machine bus, no machine systemd; the fake manager takes systemd's
    # private socket path, where a root exporter looks once the system bus fails.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    # The exporter's default log file goes to /var/log; that must not reach the host.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var/log"], check=True)

    out_dir = args.out
    os.makedirs(out_dir, exist_ok=True)
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="unitscope-browser-") as scratch, open(
        os.path.join(out_dir, "exporter.log"), "wb"
    ) as exporter_log, open(os.path.join(out_dir, "chromium.log"), "wb") as browser_log:
        fake = start_fake_manager(args.fake_service, scratch, exporter_log)
        exporter = None
        browser = None
        try:
            exporter = start_exporter(args.exporter, exporter_log)
            check_icon(check)
            browser = Browser(args.chromium, os.path.join(scratch, "profile"), browser_log)
            browser.open_page()
            check_landing_page(browser, check, args.version, out_dir)
            check_metrics_link(browser, check)
        finally:
            if browser:
                browser.close()
            if exporter:
                stop(exporter)
            stop(fake)
    print(f"{check.passed} passed, {len(check.failed)} failed")
    return 1 if check.failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--fake-service", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True, help="folder for the screenshot and the logs")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.inside:
        return run_inside(args)
    if not args.chromium:
        skip("chromium is not installed (scripts/install-deps --browser installs it)")
    if os.geteuid() != 0:
        skip("needs root for private network and mount namespaces")
    namespaces = ["unshare", "--net", "--mount", "--propagation", "private"]
    if subprocess.run([*namespaces, "true"], capture_output=True).returncode != 0:
        skip("private network and mount namespaces are not allowed here")
    inner = [sys.executable, os.path.abspath(__file__), "--inside"]
    for name in ("exporter", "fake_service", "version", "out", "chromium"):
        inner += [f"--{name.replace('_', '-')}", getattr(args, name)]
    return subprocess.run([*namespaces, "--", *inner]).returncode


if __name__ == "__main__":
    sys.exit(main())
