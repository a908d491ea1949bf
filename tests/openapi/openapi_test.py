#!/usr/bin/env python3
"""`tesk --openapi` checked by a real OpenAPI 3.1 validator, on the demo's
route files and on routes with every parameter source.

    openapi_test.py --tesk BINARY --source REPO

The validator is the npm package below, installed on first use into a cache
directory outside the repository ($TESK_NPM_CACHE, else
~/.cache/tesk-test-npm). Tesk runs in a private mount namespace
(tests/support/isolated.sh) with a configuration of its own. Prints
"N passed, N failed".
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

VALIDATOR = "@seriousme/openapi-schema-validator@2.11.0"

# Routes with a field of every source and escape, a route with two URL
# variables, and one that is no JSON (left out, and said so).
FIXTURE_ROUTES = {
    "items.json": {
        "url": "/items/:group/:id",
        "get": {"enabled": True, "execute": "read",
                "sql": "select :_request_id, :q, :n, :flag, :_session_login",
                "fields": [{"name": "_request_id", "escape": "integer"},
                           {"name": "q", "escape": "string"},
                           {"name": "n", "escape": "integer"},
                           {"name": "flag", "escape": "boolean"},
                           {"name": "q", "escape": "string"},
                           {"name": "_session_login", "escape": "string"}],
                "action": {"return": "json", "types": "native", "not_found_on_empty": True}},
        "post": {"enabled": True, "execute": "write",
                 "sql": "insert into t values (:name, :secret, :_session_user_id)",
                 "fields": [{"name": "name", "escape": "string"},
                            {"name": "secret", "escape": "md5"},
                            {"name": "_session_user_id", "escape": "integer"}],
                 "session_conditions": [{"field": "role", "s_operator": "=", "value": "member"}],
                 "action": {"return": "json"}},
        "delete": {"enabled": False, "sql": "delete from t"},
    },
    "page.json": {
        "url": "/page",
        "get": {"enabled": True, "execute": "read", "sql": "select 1 as one",
                "action": {"return": "html", "view": "v.html"}},
    },
}


# Every escape word the route compiler takes, and two it does not (letter
# case counts), with the schema (type, format) and a word of the description
# the document must give a query field of that escape.
ESCAPE_CASES = [
    ("string", "string", None, "as text"),
    ("md5", "string", None, "MD5"),
    ("integer", "integer", "int32", "32-bit"),
    ("bool", "boolean", None, "true or false"),
    ("boolean", "boolean", None, "true or false"),
    ("Integer", "string", None, "unknown"),
    ("", "string", None, "unknown"),
]


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def validator():
    """The validator's command, installed into the cache when missing."""
    cache = os.environ.get("TESK_NPM_CACHE") or os.path.expanduser("~/.cache/tesk-test-npm")
    command = os.path.join(cache, "node_modules/.bin/validate-api")
    if not os.path.exists(command):
        os.makedirs(cache, exist_ok=True)
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", cache, VALIDATOR],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
    return command


def validate(command, document, work):
    """The validator's verdict on document: (valid, its output)."""
    path = os.path.join(work, "openapi.json")
    with open(path, "w") as file:
        file.write(document)
    run = subprocess.run([command, path], capture_output=True, text=True, timeout=60)
    verdict = json.loads(run.stdout)
    return verdict.get("valid") is True and run.returncode == 0, run.stdout


def write_config(options, work, route_dir, **more):
    """Writes a configuration for route_dir into work; returns its path."""
    config = os.path.join(work, "tesk_config.json")
    settings = {"Port": 8080, "PublicPath": os.path.join(options.source, "demo/public"),
                "RoutePath": route_dir, "SessionPath": work, "Secret": "openapi-test-secret",
                "DB": {"driver": "sqlite", "database": os.path.join(work, "none.db"),
                       "password": "openapi-test-password"}}
    settings.update(more)
    with open(config, "w") as file:
        json.dump(settings, file)
    return config


def in_namespace(options, config, *arguments):
    """The command line that runs tesk with config as /etc/tesk_config.json
    and the directory of config as /var/log. With a log directory given,
    isolated.sh becomes tesk, so that a signal to it reaches tesk."""
    isolated = os.path.join(options.source, "tests/support/isolated.sh")
    return [isolated, "--log-dir", os.path.dirname(config), "--config", config, "--",
            options.tesk] + list(arguments)


def openapi(options, work, route_dir):
    """Runs tesk --openapi on route_dir; returns (status, stdout, stderr)."""
    config = write_config(options, work, route_dir)
    run = subprocess.run(in_namespace(options, config, "--openapi"), capture_output=True,
                         text=True, timeout=60)
    return run.returncode, run.stdout, run.stderr


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch(port, path, method="GET"):
    """(status, body) of one request to the server on port."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def test_demo(options, command, work):
    status, out, err = openapi(options, work, os.path.join(options.source, "demo/routes"))
    expect(status == 0, "status %d, stderr: %s" % (status, err))
    valid, verdict = validate(command, out, work)
    expect(valid, "the demo's document is not valid: " + verdict)
    paths = json.loads(out)["paths"]
    expect(sorted(paths) == ["/api/books", "/api/books/{id}", "/api/login", "/api/logout",
                             "/api/me", "/api/search", "/book/{id}", "/books", "/mine"],
           "paths: %s" % sorted(paths))
    post = paths["/api/books"]["post"]
    form = post["requestBody"]["content"]["application/x-www-form-urlencoded"]["schema"]
    expect(sorted(form["properties"]) == ["author", "title", "year"],
           "the add form's fields: %s" % form["properties"])
    expect(form["properties"]["year"]["type"] == "integer", "year is no integer")
    expect("login" in post["description"], "the session value the add reads is not noted")
    expect("role = member" in post["responses"]["403"]["description"], "403 of the add")
    expect("404" in paths["/api/books/{id}"]["get"]["responses"], "404 of a missing book")
    search = paths["/api/search"]["get"]
    expect([p["name"] for p in search["parameters"]] == ["q"], "search parameters")
    schema = search["responses"]["200"]["content"]["application/json"]["schema"]
    expect(schema["$ref"].endswith("/TypedAnswer"), "the search answer keeps no types")


def test_every_parameter_source(options, command, work):
    route_dir = os.path.join(work, "routes")
    os.makedirs(route_dir)
    for name, route in FIXTURE_ROUTES.items():
        with open(os.path.join(route_dir, name), "w") as file:
            json.dump(route, file)
    with open(os.path.join(route_dir, "broken.json"), "w") as file:
        file.write('{"url": "/broken", ')
    status, out, err = openapi(options, work, route_dir)
    expect(status == 1, "a file left out must give status 1, not %d" % status)
    expect("broken.json" in err and "left out" in err, "stderr: " + err)
    expect("openapi-test-secret" not in out + err and "openapi-test-password" not in out + err,
           "a secret reached the output")
    valid, verdict = validate(command, out, work)
    expect(valid, "the document is not valid: " + verdict)

    item = json.loads(out)["paths"]["/items/{group}/{id}"]
    expect([p["name"] for p in item["parameters"]] == ["group", "id"], "path parameters")
    expect(all(p["in"] == "path" and p["required"] for p in item["parameters"]), "path kind")
    expect(sorted(item) == ["get", "parameters", "post"], "operations: %s" % sorted(item))
    get = item["get"]
    query = {p["name"]: p["schema"]["type"] for p in get["parameters"]}
    expect(query == {"q": "string", "n": "integer", "flag": "boolean"}, "query: %s" % query)
    expect(all(p["in"] == "query" for p in get["parameters"]), "query kind")
    expect("login" in get["description"], "session field not noted")
    expect(sorted(get["responses"]) == ["200", "404"], "get responses: %s" % get["responses"])
    post = item["post"]
    form = post["requestBody"]["content"]["application/x-www-form-urlencoded"]["schema"]
    expect(sorted(form["properties"]) == ["name", "secret"], "form: %s" % form)
    expect("parameters" not in post, "a POST reads no query fields")
    expect("user_id" in post["description"], "session field of the post not noted")
    expect(sorted(post["responses"]) == ["200", "403"], "post responses")


def test_escape_words(options, command, work):
    """Each field's schema follows what the compiled route binds, for every
    spelling the compiler takes; an unknown word binds nothing."""
    route_dir = os.path.join(work, "routes")
    os.makedirs(route_dir)
    fields = [{"name": "f%d" % i, "escape": case[0]} for i, case in enumerate(ESCAPE_CASES)]
    route = {"url": "/escapes",
             "get": {"enabled": True, "execute": "read",
                     "sql": "select " + ", ".join(":" + f["name"] for f in fields),
                     "fields": fields, "action": {"return": "json"}}}
    with open(os.path.join(route_dir, "escapes.json"), "w") as file:
        json.dump(route, file)
    status, out, err = openapi(options, work, route_dir)
    expect(status == 0, "status %d, stderr: %s" % (status, err))
    valid, verdict = validate(command, out, work)
    expect(valid, "the document is not valid: " + verdict)
    parameters = json.loads(out)["paths"]["/escapes"]["get"]["parameters"]
    expect(len(parameters) == len(ESCAPE_CASES), "parameters: %s" % parameters)
    for (escape, kind, form, words), parameter in zip(ESCAPE_CASES, parameters):
        schema = parameter["schema"]
        expect((schema.get("type"), schema.get("format")) == (kind, form),
               "escape %r: schema %s" % (escape, schema))
        expect(words in parameter["description"],
               "escape %r: description %r" % (escape, parameter["description"]))


def test_served_at_openapi_path(options, command, work):
    """The running server answers GET at OpenApiPath with the same document."""
    routes = os.path.join(options.source, "demo/routes")
    _, printed, _ = openapi(options, work, routes)
    port = free_port()
    config = write_config(options, work, routes, Port=port, OpenApiPath="/openapi.json")
    server = subprocess.Popen(in_namespace(options, config, "-r"), stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                status, body = fetch(port, "/openapi.json")
                break
            except OSError:
                expect(time.monotonic() < deadline and server.poll() is None, "no server")
                time.sleep(0.1)
        expect(status == 200, "GET /openapi.json answered %d" % status)
        # The same document; its paths may come in the route table's order.
        expect(json.loads(body) == json.loads(printed),
               "the served document differs from --openapi's")
        expect(fetch(port, "/openapi.json", "POST")[0] == 404, "POST served the document")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)


def test_validator_refuses_a_broken_document(options, command, work):
    """The validator is no rubber stamp: a path parameter that is not
    required is refused."""
    _, out, _ = openapi(options, work, os.path.join(options.source, "demo/routes"))
    document = json.loads(out)
    document["paths"]["/book/{id}"]["parameters"][0]["required"] = False
    valid, _ = validate(command, json.dumps(document), work)
    expect(not valid, "the validator accepted a path parameter that is not required")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tesk", required=True)
    parser.add_argument("--source", required=True)
    options = parser.parse_args()
    command = validator()
    passed = failed = 0
    for test in (test_demo, test_every_parameter_source, test_escape_words,
                 test_served_at_openapi_path,
                 test_validator_refuses_a_broken_document):
        with tempfile.TemporaryDirectory(prefix="tesk-openapi.") as work:
            try:
                test(options, command, work)
                passed += 1
                print("ok:", test.__name__)
            except (Failure, subprocess.SubprocessError, ValueError, KeyError) as failure:
                failed += 1
                print("FAILED: %s: %s" % (test.__name__, failure))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
