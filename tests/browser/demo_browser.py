#!/usr/bin/env python3
"""The demo site in a real browser: headless Chromium, driven through its
DevTools protocol, walks the demo as a visitor does and checks what the page
shows; a screenshot of every step goes into the shots directory.

    demo_browser.py --tesk BINARY --source REPO --shots DIR

Tesk serves demo/ on a fresh SQLite database in a private mount namespace
(tests/support/isolated.sh). The test fails on any JavaScript error and on
any resource the browser could not load, except the refusals the walk
provokes on purpose: /api/me before login (403) and adding a book after
logout (403). Only Python's standard library is used; the websocket client
below speaks just what the DevTools connection needs.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

WAIT_SECONDS = 15
BOOK_TITLE = "Tesk & <em>SQL</em> notes"


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(what, check, seconds=WAIT_SECONDS):
    """Polls check until it returns something true; returns that."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


class WebSocket:
    """A client websocket over a plain TCP connection (RFC 6455): text
    frames out, masked; frames in, joined when fragmented."""

    def __init__(self, url):
        assert url.startswith("ws://")
        host_port, _, path = url[len("ws://"):].partition("/")
        host, _, port = host_port.partition(":")
        self.sock = socket.create_connection((host, int(port)), timeout=WAIT_SECONDS)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            ("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
             % (path, host_port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise Failure("the browser closed the DevTools connection")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise Failure("websocket handshake refused: %r" % head)

    def send(self, text):
        payload = text.encode()
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise Failure("the browser closed the DevTools connection")
            data += chunk
        return data

    def receive(self):
        message = b""
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exactly(8))[0]
            payload = self._exactly(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise Failure("the browser closed the DevTools connection")
            if opcode in (0x9, 0xA):  # ping, pong: not used by DevTools
                continue
            message += payload
            if first & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


class Page:
    """One browser tab: commands, their answers, and the events that
    arrive meanwhile (console and load events are kept)."""

    def __init__(self, url):
        self.ws = WebSocket(url)
        self.next_id = 0
        self.events = []
        self.problems = []  # (kind, url, text) of every error the page reported

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise Failure("%s failed: %s" % (method, message["error"]))
                return message.get("result", {})
            self.note_event(message)

    def note_event(self, message):
        method, params = message.get("method"), message.get("params", {})
        self.events.append(method)
        if method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            self.problems.append(("exception", details.get("url", ""), text))
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            text = " ".join(str(arg.get("value", arg.get("description"))) for arg in params["args"])
            self.problems.append(("console.error", "", text))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            self.problems.append((entry["source"], entry.get("url", ""), entry["text"]))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise Failure("script failed: %s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_loaded()

    def wait_loaded(self):
        def loaded():
            self.evaluate("1")  # lets the events that arrived be read
            return "Page.loadEventFired" in self.events
        wait_for("the page to load", loaded)

    def click_link(self, selector):
        self.events.clear()
        self.evaluate("document.querySelector(%s).click()" % json.dumps(selector))
        self.wait_loaded()

    def wait_text(self, selector, text):
        expression = ("(document.querySelector(%s) || {}).textContent || ''"
                      % json.dumps(selector))
        wait_for("%s to show %r" % (selector, text),
                 lambda: text in self.evaluate(expression))

    def fill_and_submit(self, form, values):
        for name, value in values.items():
            self.evaluate("document.querySelector('#%s [name=%s]').value = %s"
                          % (form, name, json.dumps(value)))
        self.evaluate("document.querySelector('#%s button').click()" % form)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as file:
            file.write(base64.b64decode(data))


class Demo:
    """Tesk serving the demo, in its own directory and mount namespace;
    started when made, stopped by stop()."""

    def __init__(self, tesk, source, work):
        self.port = free_port()
        self.log_dir = os.path.join(work, "log")
        os.makedirs(self.log_dir)
        os.makedirs(os.path.join(work, "sessions"))
        database = os.path.join(work, "demo.db")
        with open(os.path.join(source, "demo/schema.sql")) as schema:
            connection = sqlite3.connect(database)
            connection.executescript(schema.read())
            connection.close()
        config = os.path.join(work, "tesk_config.json")
        with open(config, "w") as file:
            json.dump({"Port": self.port, "PublicPath": os.path.join(source, "demo/public"),
                       "RoutePath": os.path.join(source, "demo/routes"),
                       "SessionPath": os.path.join(work, "sessions"), "SessionName": "tesk_sid",
                       "SessionLifeTime": 3600, "Secret": "browser-test-secret",
                       "File404": "404.html",
                       "DB": {"driver": "sqlite", "database": database}}, file)
        # A copy of the binary, so that the configuration beside it (read by
        # the session sweeper) is this one too.
        binary = os.path.join(work, "tesk")
        shutil.copy(tesk, binary)
        isolated = os.path.join(source, "tests/support/isolated.sh")
        self.process = subprocess.Popen([isolated, "--log-dir", self.log_dir, "--config", config,
                                         "--", binary, "-r"])

    def wait_ready(self):
        wait_for("Tesk to listen", self.answers)

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            if self.process.poll() is not None:
                raise Failure("Tesk ended with status %d; log:\n%s"
                              % (self.process.returncode, self.log()))
            return False

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def log(self):
        try:
            with open(os.path.join(self.log_dir, "tesk.log")) as file:
                return file.read()
        except OSError:
            return "(no log)"

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Browser:
    """Headless Chromium with a fresh profile, started when made; connect()
    reaches its tab, stop() ends it."""

    FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--window-size=1000,900"]

    def __init__(self, work):
        self.page = None
        profile = os.path.join(work, "profile")
        os.makedirs(profile)
        environment = dict(os.environ, HOME=work)
        self.process = subprocess.Popen(
            [shutil.which("chromium") or "/usr/bin/chromium"] + self.FLAGS +
            ["--user-data-dir=" + profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)
        self.port_file = os.path.join(profile, "DevToolsActivePort")

    def connect(self):
        """Opens the DevTools connection to Chromium's tab."""
        port = wait_for("Chromium's DevTools port", lambda: self.devtools_port(self.port_file))
        page = wait_for("Chromium's page", lambda: self.page_target(port))
        self.page = Page(page["webSocketDebuggerUrl"])
        for domain in ("Page", "Runtime", "Log"):
            self.page.call(domain + ".enable")

    def devtools_port(self, port_file):
        """The port Chromium wrote into port_file, or None before it wrote
        the whole file: the port, then the browser's path and its 36
        character id."""
        if self.process.poll() is not None:
            raise Failure("Chromium ended with status %d" % self.process.returncode)
        try:
            with open(port_file) as file:
                lines = file.read().split("\n")
        except OSError:
            return None
        whole = len(lines) >= 2 and len(lines[1]) >= len("/devtools/browser/") + 36
        return int(lines[0]) if whole and lines[0].isdigit() else None

    @staticmethod
    def page_target(port):
        """The tab Chromium opened, or None while it has none to show."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port) as answer:
                targets = json.load(answer)
        except OSError:
            return None
        return next((target for target in targets if target["type"] == "page"), None)

    def stop(self):
        if self.page:
            self.page.ws.close()
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def no_markup_in(page, selector):
    """Whether the elements under selector hold no element the title's
    markup would make if it were inserted unescaped."""
    return page.evaluate("document.querySelectorAll(%s).length === 0"
                         % json.dumps(selector + " em"))


def walk(page, demo, shots):
    step = [0]

    def shot(name):
        step[0] += 1
        page.screenshot(os.path.join(shots, "%02d-%s.png" % (step[0], name)))

    page.open(demo.url("/"))
    page.wait_text("#who", "Not logged in")
    shot("home")
    expected_problems = len(page.problems)  # the 403 of /api/me

    page.fill_and_submit("login", {"login": "demo", "password": "demo"})
    page.wait_text("#who", "Logged in as Dana Demo (demo, member).")
    if not page.evaluate("document.getElementById('login').hidden"):
        raise Failure("the login form is still shown after logging in")
    shot("logged-in")

    page.fill_and_submit("add", {"title": BOOK_TITLE, "author": "Ann Other", "year": "2024"})
    page.wait_text("#added", "Added.")
    shot("added")

    page.fill_and_submit("search", {"q": "<em>SQL"})
    page.wait_text("#results", BOOK_TITLE + " by Ann Other (2024)")
    if not no_markup_in(page, "#results"):
        raise Failure("the search results hold the title's markup as elements")
    shot("search")

    page.click_link('nav a[href="/books"]')
    page.wait_text("table", BOOK_TITLE)
    if not no_markup_in(page, "table"):
        raise Failure("All books holds the title's markup as elements")
    shot("all-books")

    page.click_link('nav a[href="/mine"]')
    page.wait_text("body", BOOK_TITLE)
    if not no_markup_in(page, "body"):
        raise Failure("My books holds the title's markup as elements")
    shot("my-books")

    page.click_link("header a.brand")
    page.wait_text("#who", "Logged in as Dana Demo")
    page.evaluate("document.querySelector('#logout button').click()")
    page.wait_text("#who", "Not logged in")
    page.fill_and_submit("add", {"title": "Sneaky", "author": "X", "year": ""})
    page.wait_text("#added", "Log in as a member to add books.")
    shot("refused")
    page.evaluate("1")  # reads the events of the last request
    return expected_problems


def unexpected(problems, before_login):
    """The problems other than the refusals the walk provokes."""
    left = []
    for index, (kind, url, text) in enumerate(problems):
        refused = kind == "network" and "403" in text
        if refused and url.endswith("/api/me") and index < before_login:
            continue
        if refused and url.endswith("/api/books") and index >= before_login:
            continue
        left.append((kind, url, text))
    return left


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tesk", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--shots", required=True)
    options = parser.parse_args()
    shutil.rmtree(options.shots, ignore_errors=True)
    os.makedirs(options.shots)
    work = tempfile.mkdtemp(prefix="tesk-browser.")
    demo = browser = None
    try:
        demo = Demo(options.tesk, options.source, work)
        demo.wait_ready()
        browser = Browser(work)
        browser.connect()
        before_login = walk(browser.page, demo, options.shots)
        left = unexpected(browser.page.problems, before_login)
        if left:
            raise Failure("the browser reported errors:\n" +
                          "\n".join("  %s %s: %s" % problem for problem in left))
        if before_login == 0:
            raise Failure("the browser reported no 403 for /api/me before login: "
                          "were its console messages read at all?")
        print("ok: %d steps, screenshots in %s" % (len(os.listdir(options.shots)), options.shots))
        return 0
    except (Failure, OSError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        if demo:
            print("Tesk's log:\n" + demo.log(), file=sys.stderr)
        return 1
    finally:
        if browser:
            browser.stop()
        if demo:
            demo.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
