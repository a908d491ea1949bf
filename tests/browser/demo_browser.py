#!/usr/bin/env python3
"""The demo site in a real browser: headless Chromium, driven through its
DevTools protocol, walks the demo as a visitor does and checks what the page
shows and what went over the wire; a screenshot of every step goes into the
shots directory.

    demo_browser.py --tesk BINARY --source REPO --shots DIR

Tesk serves demo/ on a fresh SQLite database in a private mount namespace
(tests/support/isolated.sh). The walk checks that a second load of the home
page revalidates the page and its assets (304) instead of fetching them
again, that the session cookie is out of the page's scripts' reach
(HttpOnly), and that logging in, adding, searching and browsing show the
book without its markup. The test fails on any JavaScript error and on any
resource the browser could not load, except the refusals the walk provokes
on purpose: /api/me before login (403) and adding a book after logout
(403). Only Python's standard library is used.
"""

import argparse
import base64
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

WAIT_SECONDS = 15
BOOK_TITLE = "Tesk & <em>SQL</em> notes"
SESSION_COOKIE = "tesk_sid"
# The home page and the assets it loads, revalidated on the second load.
HOME_AND_ASSETS = ("/", "/css/site.css", "/js/app.js")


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


class Browser:
    """Headless Chromium with a fresh profile, started when made, and the
    DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON
    messages, commands on the child's fd 3, answers and events on its fd 4.
    open_page() gives its tab, stop() ends it."""

    FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--remote-debugging-pipe", "--window-size=1000,900"]

    def __init__(self, work):
        profile = os.path.join(work, "profile")
        os.makedirs(profile)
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
            [shutil.which("chromium") or "/usr/bin/chromium"] + self.FLAGS +
            ["--user-data-dir=" + profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=work),
            preexec_fn=wire_fds, close_fds=False, start_new_session=True)
        os.close(to_child_read)
        os.close(from_child_write)
        self.buffer = b""
        self.next_id = 0
        self.pages = {}  # session id -> Page, for its events

    def call(self, method, params, session=None):
        """Sends a command and returns its result; events that arrive
        meanwhile go to their page."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.receive(WAIT_SECONDS)
            if reply is None:
                raise Failure("no answer from Chromium to " + method)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def receive(self, seconds):
        """The next message, its event noted by its page; None when none
        came within seconds."""
        deadline = time.monotonic() + seconds
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                return None
            chunk = os.read(self.from_child, 65536)
            if not chunk:
                raise Failure("Chromium closed the DevTools pipe (status %s)"
                              % self.process.poll())
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(text)
        page = self.pages.get(message.get("sessionId"))
        if "method" in message and page:
            page.note_event(message)
        return message

    def open_page(self):
        """A new tab, attached, with the domains the checks read enabled."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        self.pages[session] = page
        for domain in ("Page", "Runtime", "Log", "Network"):
            page.call(domain + ".enable")
        return page

    def stop(self):
        for fd in (self.to_child, self.from_child):
            os.close(fd)
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()


class Page:
    """One browser tab: commands, their answers, and the events that
    arrive meanwhile (load and network events are kept, errors noted)."""

    def __init__(self, browser, session):
        self.browser = browser
        self.session = session
        self.events = []
        self.problems = []  # (kind, url, text) of every error the page reported

    def call(self, method, **params):
        return self.browser.call(method, params, self.session)

    def note_event(self, message):
        self.events.append(message)
        method, params = message["method"], message.get("params", {})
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

    def event_methods(self):
        return [event["method"] for event in self.events]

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

    def reload(self):
        self.events.clear()
        self.call("Page.reload")
        self.wait_loaded()

    def wait_loaded(self):
        def loaded():
            self.evaluate("1")  # lets the events that arrived be read
            return "Page.loadEventFired" in self.event_methods()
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

    def wire_statuses(self, base, paths):
        """Path -> HTTP status of the responses of the last load, as on the
        wire: for a revalidated page Network.responseReceived reports the
        cached 200, so the status of the extra-info event, when there is
        one, counts. Extra-info events may trail the load event, so they are
        awaited a little longer, until every one of paths has a status."""
        deadline = time.monotonic() + 5
        found = self.statuses(base)
        while not set(paths) <= found.keys() and time.monotonic() < deadline:
            self.browser.receive(0.1)
            found = self.statuses(base)
        return found

    def statuses(self, base):
        urls, reported, wire = {}, {}, {}
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Network.requestWillBeSent":
                urls[params["requestId"]] = params["request"]["url"]
            elif method == "Network.responseReceived":
                reported[params["requestId"]] = params["response"]["status"]
            elif method == "Network.responseReceivedExtraInfo":
                wire[params["requestId"]] = params["statusCode"]
        found = {}
        for request, url in urls.items():
            status = wire.get(request, reported.get(request))
            if url.startswith(base) and status is not None:
                found[url[len(base):] or "/"] = status
        return found

    def cookies(self):
        return self.call("Network.getCookies")["cookies"]

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as file:
            file.write(base64.b64decode(data))


class Demo:
    """Tesk serving the demo, in its own directory and mount namespace;
    started when made, stopped by stop(). Static files are answered with
    "no-cache", so that every load revalidates them."""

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
                       "SessionPath": os.path.join(work, "sessions"),
                       "SessionName": SESSION_COOKIE, "SessionLifeTime": 3600,
                       "Secret": "browser-test-secret", "File404": "404.html",
                       "StaticCacheControl": "no-cache",
                       "DB": {"driver": "sqlite", "database": database}}, file)
        # A copy of the binary, so that the configuration beside it (read by
        # the session sweeper) is this one too.
        binary = os.path.join(work, "tesk")
        shutil.copy(tesk, binary)
        isolated = os.path.join(source, "tests/support/isolated.sh")
        self.process = subprocess.Popen([isolated, "--log-dir", self.log_dir, "--config", config,
                                         "--", binary, "-r"], stdout=subprocess.DEVNULL)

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


def no_markup_in(page, selector):
    """Whether the elements under selector hold no element the title's
    markup would make if it were inserted unescaped."""
    return page.evaluate("document.querySelectorAll(%s).length === 0"
                         % json.dumps(selector + " em"))


def expect_statuses(found, status, which):
    wrong = {path: found.get(path) for path in HOME_AND_ASSETS if found.get(path) != status}
    if wrong:
        raise Failure("%s: expected %d for each of %s, got %s (all: %s)"
                      % (which, status, ", ".join(HOME_AND_ASSETS), wrong, found))


def expect_session_cookie_hidden(page):
    """The session cookie is set, HttpOnly, and so not in document.cookie."""
    session = [cookie for cookie in page.cookies() if cookie["name"] == SESSION_COOKIE]
    if not session:
        raise Failure("no session cookie after logging in")
    if not session[0]["httpOnly"]:
        raise Failure("the session cookie is not HttpOnly")
    script_sees = page.evaluate("document.cookie")
    if SESSION_COOKIE in script_sees:
        raise Failure("the page's script reads the session cookie: %r" % script_sees)


def walk(page, demo, shots):
    step = [0]

    def shot(name):
        step[0] += 1
        page.screenshot(os.path.join(shots, "%02d-%s.png" % (step[0], name)))

    # A fresh profile: the first load fetches everything, the second only
    # revalidates.
    page.open(demo.url("/"))
    expect_statuses(page.wire_statuses(demo.url(""), HOME_AND_ASSETS), 200, "first load")
    page.reload()
    expect_statuses(page.wire_statuses(demo.url(""), HOME_AND_ASSETS), 304, "second load")
    page.wait_text("#who", "Not logged in")
    shot("home")
    expected_problems = len(page.problems)  # the 403s of /api/me

    page.fill_and_submit("login", {"login": "demo", "password": "demo"})
    page.wait_text("#who", "Logged in as Dana Demo (demo, member).")
    if not page.evaluate("document.getElementById('login').hidden"):
        raise Failure("the login form is still shown after logging in")
    expect_session_cookie_hidden(page)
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
        page = browser.open_page()
        before_login = walk(page, demo, options.shots)
        left = unexpected(page.problems, before_login)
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
