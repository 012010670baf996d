"""`zentavo list-gpus` against a local service: output, the settings status rule, exit status."""

import pytest

from conftest import closed_port, run_zentavo
from http_peers import Answer

ENDPOINT = "/api/v1/settings/functional/accelerators"
PREFIX = b"Error fetching GPU list: "
OUT_OF_DATE = b"your CLI is out of date. Run `zentavo upgrade` to update"


def list_gpus(server, *extra):
    return run_zentavo("list-gpus", *extra, extra_env={"ZENTAVO_SERVICE_URL": server.host_port})


@pytest.mark.parametrize("body,stdout", [
    (b'{"accelerators":["GV100","GV100","QV100"]}',
     b"Available GPUs:\n  - GV100\n  - GV100\n  - QV100\n"),
    (b'{"accelerators":["A",null,"B"]}', b"Available GPUs:\n  - A\n  - \n  - B\n"),
    (b'{"accelerators":["G\\u0056100","a\\"b","\\u00e9 %s %d"]}',
     b'Available GPUs:\n  - GV100\n  - a"b\n  - \xc3\xa9 %s %d\n'),
    (b' {"other":1, "accelerators":["X"]}\n', b"Available GPUs:\n  - X\n"),
    (b'{"accelerators":[]}', b"No GPUs found.\n"),
    (b'{"accelerators":null}', b"No GPUs found.\n"),
    (b'{}', b"No GPUs found.\n"),
    (b'null', b"No GPUs found.\n"),
    # A name holding escape sequences is shown, not obeyed by the terminal.
    (b'{"accelerators":["\\u001b[2J\\u001b]0;x\\u0007GV100\\r"]}',
     b"Available GPUs:\n  - \\x1b[2J\\x1b]0;x\\x07GV100\\x0d\n"),
], ids=["duplicates-in-order", "null-entry", "escapes", "unknown-keys", "empty", "null-list",
        "absent", "json-null", "control-characters"])
def test_listing(server, body, stdout):
    server.route(ENDPOINT, Answer.json(body))
    r = list_gpus(server)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, b"")


@pytest.mark.parametrize("answer,message", [
    (Answer(426, b'{"accelerators":["GV100"]}'), OUT_OF_DATE),
    (Answer(426, b""), OUT_OF_DATE),
    (Answer(500, b"Internal error"), b"unexpected status 500: Internal error"),
    (Answer(404, b"not found\n"), b"unexpected status 404: not found\n"),
    (Answer(204, b""), b"unexpected status 204: "),
    (Answer(201, b'{"accelerators":["GV100"]}'),
     b'unexpected status 201: {"accelerators":["GV100"]}'),
    # The service's text never reaches the terminal raw: controls but tab and line feed escaped.
    (Answer(503, b"  spaced \t%d\r\n\x1b]0;pwned\x07"),
     b"unexpected status 503:   spaced \t%d\\x0d\n\\x1b]0;pwned\\x07"),
    (Answer(500, b"y" * 5000), b"unexpected status 500: " + b"y" * 4096 + b" ... (904 more bytes not shown)"),
    (Answer(200, b""), b"failed to parse response: unexpected end of JSON input"),
], ids=["426", "426-empty", "500", "404-line-feed", "204-empty", "201", "503-escaped-body",
        "500-long-body", "200-empty"])
def test_settings_status_rule(server, answer, message):
    server.route(ENDPOINT, answer)
    r = list_gpus(server)
    assert (r.returncode, r.stdout, r.stderr) == (3, b"", PREFIX + message + b"\n")


@pytest.mark.parametrize("body", [b'{"accelerators":[]} x', b'{"accelerators":"GV100"}',
                                  b'{"accelerators":[1]}', b"<html>", b'{"accelerators":['])
def test_undecodable_body(server, body):
    server.route(ENDPOINT, Answer.json(body))
    r = list_gpus(server)
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.startswith(PREFIX + b"failed to parse response: ")
    assert r.stderr.endswith(b"\n") and r.stderr.count(b"\n") == 1


def test_extra_words_are_ignored_and_functional_is_asked(server):
    server.route(ENDPOINT, Answer.json(b'{"accelerators":["GV100"]}'))
    r = list_gpus(server, "--mode", "cycle-accurate", "extra")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Available GPUs:\n  - GV100\n", b"")
    [req] = server.requests
    assert (req.method, req.target) == ("GET", ENDPOINT)
    assert req.header("Accept") == "application/json"
    assert req.header("X-Cli-Version") == "1.2.0"


def test_gzip_and_redirect(server):
    server.route(ENDPOINT, Answer.redirect("/moved"))
    server.route("/moved", Answer(200, b'{"accelerators":["QV100"]}', gzip=True))
    r = list_gpus(server)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Available GPUs:\n  - QV100\n", b"")


def test_connection_refused():
    with closed_port() as port:
        r = run_zentavo("list-gpus", extra_env={"ZENTAVO_SERVICE_URL": "127.0.0.1:%d" % port})
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.startswith(
        PREFIX + b'request failed: Get "http://127.0.0.1:%d%s": ' % (port, ENDPOINT.encode()))
    assert r.stderr.count(b"\n") == 1


@pytest.mark.parametrize("value,code,contacted", [
    ("http://{}", 0, True),
    ("HTTP://{}", 0, True),
    ("ws://{}", 2, False),
    ("{}?x=1", 2, False),
    ("{}#f", 2, False),
])
def test_service_url_forms(server, value, code, contacted):
    server.route(ENDPOINT, Answer.json(b'{"accelerators":["GV100"]}'))
    r = run_zentavo("list-gpus", extra_env={"ZENTAVO_SERVICE_URL": value.format(server.host_port)})
    assert r.returncode == code, r.stderr
    assert bool(server.requests) == contacted
    if code == 2:
        assert r.stdout == b""
        assert r.stderr.startswith(b"unusable ZENTAVO_SERVICE_URL ") and r.stderr.count(b"\n") == 1


FORMS = (b": use HOST[:PORT][/PATH], http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH]")


# Slips that would dial somewhere unintended (a port alone dials 0.0.31.144) are refused before
# any request by every command that contacts the service, with the one line.
@pytest.mark.parametrize("value,shown,hint", [
    ("{port}", b'"{port}"', b"; did you mean localhost:{port}?"),
    ("http://{port}", b'"http://{port}"', b"; did you mean localhost:{port}?"),
    ("127.0.0.1:", b'"127.0.0.1:"', b""),
    ("127.0.0.1:65536", b'"127.0.0.1:65536"', b""),
    ("127.0.0.1:0", b'"127.0.0.1:0"', b""),
    (" 127.0.0.1:{port}", b'" 127.0.0.1:{port}"', b""),
    ("127.0.0.1:{port}\t", b'"127.0.0.1:{port}\\t"', b""),
], ids=["port-alone", "port-alone-after-scheme", "empty-port", "port-too-large", "port-zero",
        "blank-before", "tab-after"])
@pytest.mark.parametrize("args", [["list-gpus"], ["cuda-version", "-m", "functional"], ["run", "a.cu"]],
                         ids=["list-gpus", "cuda-version", "run"])
def test_mistaken_service_urls_are_refused(server, tmp_path, value, shown, hint, args):
    port = str(server.port).encode()
    (tmp_path / "a.cu").write_text("int main() {}\n")
    args = [str(tmp_path / a) if a == "a.cu" else a for a in args]
    r = run_zentavo(*args, extra_env={"ZENTAVO_SERVICE_URL": value.format(port=server.port)})
    line = b"unusable ZENTAVO_SERVICE_URL " + shown.replace(b"{port}", port) + FORMS
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", line + hint.replace(b"{port}", port) + b"\n")
    assert server.requests == []


def test_help_and_version_never_read_the_service_url():
    for args in (["help"], ["--version"]):
        r = run_zentavo(*args, extra_env={"ZENTAVO_SERVICE_URL": "ftp://x"})
        assert (r.returncode, r.stderr) == (0, b"")
