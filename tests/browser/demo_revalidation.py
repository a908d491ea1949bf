#!/usr/bin/env python3
"""Headless Chromium against the demo: the second load of the home page
revalidates the page and its assets (304) instead of fetching them again, and
the session cookie is out of the page's scripts' reach (HttpOnly).

    demo_revalidation.py TESK_BINARY SOURCE_DIR CHROMIUM

Serves demo/ with the real binary on a free loopback port (configuration and
log in a private mount namespace, see tests/support/isolated.sh) and drives
Chromium through the DevTools protocol over a pipe. Exits 0 on success, 1 on
a failed check, 77 when Chromium cannot start.
"""
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

TIMEOUT = 30.0
ASSETS = ("/", "/css/site.css", "/js/app.js")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_tesk(binary, source, work, port):
    """Starts the binary on the demo; returns the process (its own group)."""
    os.makedirs(os.path.join(work, "bin"))
    os.makedirs(os.path.join(work, "log"))
    shutil.copy(binary, os.path.join(work, "bin", "tesk"))
    database = os.path.join(work, "demo.db")
    with open(os.path.join(source, "demo", "schema.sql")) as schema:
        connection = sqlite3.connect(database)
        connection.executescript(schema.read())
        connection.close()
    config = os.path.join(work, "bin", "tesk_config.json")
    with open(config, "w") as out:
        json.dump({"Port": port, "PublicPath": os.path.join(source, "demo", "public"),
                   "RoutePath": os.path.join(source, "demo", "routes"),
                   "SessionPath": os.path.join(work, "sessions"), "SessionName": "tesk_sid",
                   "SessionLifeTime": 3600, "Secret": "browser-test", "File404": "404.html",
                   "StaticCacheControl": "no-cache",
                   "DB": {"driver": "sqlite", "database": database}}, out)
    isolated = os.path.join(source, "tests", "support", "isolated.sh")
    tesk = subprocess.Popen([isolated, "--log-dir", os.path.join(work, "log"), "--config", config,
                             "--", os.path.join(work, "bin", "tesk"), "-r"],
                            stdout=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1).read()
            return tesk
        except OSError:
            time.sleep(0.1)
    stop(tesk)
    raise RuntimeError("tesk did not answer")


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON
    messages, commands on the child's fd 3, answers and events on its fd 4."""

    def __init__(self, chromium, profile):
        to_child_read, self.to_child = os.pipe()
        self.from_child, from_child_write = os.pipe()
        # The child sees the pipe ends as fds 3 and 4; they are moved out of
        # the way first, as either may be 3 or 4 already.
        def wire_fds():
            commands = fcntl.fcntl(to_child_read, fcntl.F_DUPFD, 10)
            answers = fcntl.fcntl(from_child_write, fcntl.F_DUPFD, 10)
            os.dup2(commands, 3)
            os.dup2(answers, 4)
        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--remote-debugging-pipe", f"--user-data-dir={profile}",
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=wire_fds,
            close_fds=False, start_new_session=True)
        os.close(to_child_read)
        os.close(from_child_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.receive()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def receive(self):
        deadline = time.monotonic() + TIMEOUT
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise RuntimeError("no answer from Chromium")
            chunk = os.read(self.from_child, 65536)
            if not chunk:
                raise RuntimeError("Chromium closed the pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(text)
        if "method" in message:
            self.events.append(message)
        return message

    def wait_for(self, method):
        """Waits for the next event method; returns the events seen before it."""
        seen = []
        while True:
            if self.events:
                event = self.events.pop(0)
                seen.append(event)
                if event["method"] == method:
                    return seen
                continue
            self.receive()

    def close(self):
        os.close(self.to_child)
        os.close(self.from_child)
        stop(self.process)


def statuses(events, base):
    """Path -> HTTP status of the responses among events, as on the wire: for
    a revalidated page Network.responseReceived reports the cached 200, so the
    status of the extra-info event, when there is one, counts."""
    urls = {}
    reported = {}
    wire = {}
    for event in events:
        params = event["params"]
        if event["method"] == "Network.requestWillBeSent":
            urls[params["requestId"]] = params["request"]["url"]
        elif event["method"] == "Network.responseReceived":
            reported[params["requestId"]] = params["response"]["status"]
        elif event["method"] == "Network.responseReceivedExtraInfo":
            wire[params["requestId"]] = params["statusCode"]
    found = {}
    for request, url in urls.items():
        status = wire.get(request, reported.get(request))
        if url.startswith(base) and status is not None:
            found[url[len(base):] or "/"] = status
    return found


def load(browser, session, action, params, base):
    """Runs a page load; returns the wire statuses of its responses. Extra-info
    events may trail the load event, so they are awaited a little longer."""
    browser.events.clear()
    browser.send(action, params, session)
    events = browser.wait_for("Page.loadEventFired")
    deadline = time.monotonic() + 5
    while not set(ASSETS) <= statuses(events, base).keys() and time.monotonic() < deadline:
        if select.select([browser.from_child], [], [], 0.1)[0] or b"\0" in browser.buffer:
            browser.receive()
        events += browser.events
        browser.events.clear()
    return statuses(events, base)


def main():
    binary, source, chromium = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="tesk-browser.")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    tesk = start_tesk(binary, source, work, port)
    browser = None
    try:
        try:
            browser = DevTools(chromium, os.path.join(work, "profile"))
            target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        except (OSError, RuntimeError) as error:
            print(f"SKIP: Chromium does not start: {error}")
            return 77
        session = browser.send("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        browser.send("Network.enable", {}, session)
        browser.send("Page.enable", {}, session)

        first = load(browser, session, "Page.navigate", {"url": base + "/"}, base)
        second = load(browser, session, "Page.reload", {}, base)
        cookie = browser.send("Runtime.evaluate", {"expression": "document.cookie"},
                              session)["result"].get("value", "")

        failures = []
        for path in ASSETS:
            if first.get(path) != 200:
                failures.append(f"first load of {path}: {first.get(path)}, expected 200")
            if second.get(path) != 304:
                failures.append(f"second load of {path}: {second.get(path)}, expected 304")
        if "tesk_sid" in cookie:
            failures.append(f"the page's script reads the session cookie: {cookie!r}")
        for failure in failures:
            print("FAIL:", failure)
        print("first load:", first)
        print("second load:", second)
        return 1 if failures else 0
    finally:
        if browser:
            browser.close()
        stop(tesk)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
