"""The exit status of every command on each of its ways to end: 0 success, 1 the command's own
failure, 2 a bad command line or service address, 3 the service, the release host or the
network. A script retries on 3 and gives up on 1; each row pins one way."""
import contextlib
import json
import os

import pytest

from conftest import PROGRAM_ASSET as ASSET, WINDOWS, closed_port, run_zentavo
from http_peers import Answer, RecordingServer
from upgrade_harness import hosts, installed, pki, release, serve_release, sha256_line  # noqa: F401
from ws_peers import RawService

MISSING_TRUST = "/nonexistent/roots.pem"
GPUS = "/api/v1/settings/functional/accelerators"
VERSION = "/api/v1/settings/cuda/functional/version"
FINAL = json.dumps({"status": "completed", "type": "stdout", "output": "ok\n"})


def serve_run(*messages, handshake=None):
    """A service that answers the handshake (or sends handshake instead), reads the request,
    then sends messages and hangs up."""
    def script(conn):
        if handshake is not None:
            conn.send(handshake)
            conn.wait_eof()
            return
        conn.accept()
        conn.recv_message()
        for m in messages:
            conn.send_text(m)
        if messages:
            conn.wait_eof()
    return RawService(script)


def message(**fields):
    return json.dumps(fields)


# (id, how the service behaves or None, arguments after "run", extra environment, status)
RUN_ROWS = [
    ("completed", lambda: serve_run(FINAL), ["a.cu"], {}, 0),
    ("unknown-flag", None, ["--colour", "a.cu"], {}, 2),
    ("bad-mode", None, ["-m", "fast", "a.cu"], {}, 2),
    ("bad-gpu", None, ["-g", "gv100", "a.cu"], {}, 2),
    ("no-paths", None, [], {}, 2),
    ("unusable-address", None, ["a.cu"], {"ZENTAVO_SERVICE_URL": "ftp://x"}, 2),
    ("unparsable-address", None, ["a.cu"], {"ZENTAVO_SERVICE_URL": "bad host"}, 2),
    ("missing-file", None, ["missing.cu"], {}, 1),
    ("empty-folder", None, ["empty"], {}, 1),
    ("missing-trust-file", None, ["a.cu"],
     {"ZENTAVO_SERVICE_URL": "https://127.0.0.1:9", "SSL_CERT_FILE": MISSING_TRUST}, 1),
    ("failed-status", lambda: serve_run(message(status="compile_error")), ["a.cu"], {}, 1),
    ("timeout-status", lambda: serve_run(message(status="timeout", type="stdout", output="x")),
     ["a.cu"], {}, 1),
    ("connection-refused", "closed", ["a.cu"], {}, 3),
    ("handshake-426", lambda: serve_run(
        handshake=b"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n"), ["a.cu"], {}, 3),
    ("dropped-before-final", lambda: serve_run(message(status="running", type="stdout", output="x")),
     ["a.cu"], {}, 3),
    ("unreadable-answer", lambda: serve_run(message(submissionId="", status="running")),
     ["a.cu"], {}, 3),
]


def row_address(held, peer, start):
    """The service address a row's command is given: for "closed", a port that refuses
    connections; for None, the discard port, where no test listens; else the address of the
    listener start(peer) makes. What it holds stays open until held closes."""
    if peer == "closed":
        return "127.0.0.1:%d" % held.enter_context(closed_port())
    if peer is None:
        return "127.0.0.1:9"
    return held.enter_context(start(peer)).address


@pytest.mark.parametrize("service,args,env,code", [row[1:] for row in RUN_ROWS],
                         ids=[row[0] for row in RUN_ROWS])
def test_run(tmp_path, service, args, env, code):
    (tmp_path / "a.cu").write_text("int main() {}\n")
    (tmp_path / "empty").mkdir()
    args = [str(tmp_path / a) if a in ("a.cu", "missing.cu", "empty") else a for a in args]
    with contextlib.ExitStack() as held:
        address = row_address(held, service, lambda make: contextlib.closing(make()))
        r = run_zentavo("run", *args, extra_env={"ZENTAVO_SERVICE_URL": address, **env})
    assert r.returncode == code, r.stderr


# (id, route answer or None for no server, arguments, extra environment, status)
QUERY_ROWS = [
    ("list-ok", Answer.json(b'{"accelerators":["GV100"]}'), ["list-gpus"], {}, 0),
    ("list-none", Answer.json(b'{"accelerators":[]}'), ["list-gpus"], {}, 0),
    ("list-unusable-address", None, ["list-gpus"], {"ZENTAVO_SERVICE_URL": "x?y"}, 2),
    ("list-missing-trust-file", None, ["list-gpus"],
     {"ZENTAVO_SERVICE_URL": "https://127.0.0.1:9", "SSL_CERT_FILE": MISSING_TRUST}, 1),
    ("list-connection-refused", "closed", ["list-gpus"], {}, 3),
    ("list-426", Answer(426, b"upgrade"), ["list-gpus"], {}, 3),
    ("list-500", Answer(500, b"down"), ["list-gpus"], {}, 3),
    ("list-unreadable", Answer.json(b"<html>"), ["list-gpus"], {}, 3),
    ("version-ok", Answer.json(b'{"version":"12.4"}'), ["cuda-version", "-m", "functional"], {}, 0),
    ("version-no-mode", None, ["cuda-version"], {}, 2),
    ("version-bad-mode", None, ["cuda-version", "-m", "fast"], {}, 2),
    ("version-surplus", None, ["cuda-version", "-m", "functional", "x"], {}, 2),
    ("version-unusable-address", None, ["cuda-version", "-m", "functional"],
     {"ZENTAVO_SERVICE_URL": "u@x"}, 2),
    ("version-missing-trust-file", None, ["cuda-version", "-m", "functional"],
     {"ZENTAVO_SERVICE_URL": "https://127.0.0.1:9", "SSL_CERT_FILE": MISSING_TRUST}, 1),
    ("version-connection-refused", "closed", ["cuda-version", "-m", "functional"], {}, 3),
    ("version-503", Answer(503, b"no toolkit"), ["cuda-version", "-m", "functional"], {}, 3),
    ("version-unreadable", Answer.json(b'{"version":12}'), ["cuda-version", "-m", "functional"], {}, 3),
    ("unknown-command", None, ["lsit-gpus"], {}, 2),
    ("help", None, ["--help"], {}, 0),
    ("version", None, ["--version"], {}, 0),
]


@pytest.mark.parametrize("answer,args,env,code", [row[1:] for row in QUERY_ROWS],
                         ids=[row[0] for row in QUERY_ROWS])
def test_settings_queries_and_the_rest(answer, args, env, code):
    def answering(answer):
        server = RecordingServer()
        server.route(GPUS if args[0] == "list-gpus" else VERSION, answer)
        return server

    with contextlib.ExitStack() as held:
        address = row_address(held, answer, answering)
        r = run_zentavo(*args, extra_env={"ZENTAVO_SERVICE_URL": address, **env})
    assert r.returncode == code, r.stderr


def upgrade_env(pki, trust=True, **extra):
    env = {"PATH": "/usr/bin:/bin"}
    if trust:
        env["SSL_CERT_FILE"] = pki[0]
    env.update(extra)
    return env


ASSET_BYTES = b"#!/bin/sh\necho new\n"


def release_with(release, latest="1.3.0", asset=ASSET_BYTES, checksum=None, routes=()):
    serve_release(release, latest, asset, sha256_line(asset) if checksum is None else checksum)
    for path, answer in routes:
        release.route(path, **answer)


# (id, how the release host is set up, whether the copy trusts its CA, extra environment,
#  status)
UPGRADE_ROWS = [
    ("up-to-date", lambda r: r.route("/latest", b"1.2.0\n"), True, {}, 0),
    # The Windows program downloads and checks the release, then refuses to install it (1).
    ("upgraded", lambda r: release_with(r), True, {}, 1 if WINDOWS else 0),
    ("untrusted-host", lambda r: r.route("/latest", b"1.3.0\n"), False, {}, 3),
    ("missing-trust-file", lambda r: r.route("/latest", b"1.3.0\n"), True,
     {"SSL_CERT_FILE": MISSING_TRUST}, 1),
    ("version-503", lambda r: r.route("/latest", b"busy", status=503), True, {}, 3),
    ("unsafe-version", lambda r: r.route("/latest", b"../../evil\n"), True, {}, 1),
    ("asset-404", lambda r: r.route("/latest", b"1.3.0\n"), True, {}, 3),
    # The Windows program refuses to install before it asks for the checksum.
    ("checksum-404", lambda r: release_with(r, checksum=b"", routes=[
        (f"/dist/1.3.0/{ASSET}.sha256", dict(body=b"none", status=404))]), True, {},
     1 if WINDOWS else 3),
    ("checksum-mismatch", lambda r: release_with(r, checksum=b"0" * 64 + b"\n"), True, {}, 1),
    ("redirect-to-http", lambda r: r.route("/latest", b"", status=302,
                                           headers={"Location": "http://127.0.0.1:9/latest"}),
     True, {}, 1),
]


@pytest.mark.parametrize("setup,trust,env,code", [row[1:] for row in UPGRADE_ROWS],
                         ids=[row[0] for row in UPGRADE_ROWS])
def test_upgrade(release, installed, pki, setup, trust, env, code):
    setup(release)
    r = run_zentavo("upgrade", env=upgrade_env(pki, trust, **env), binary=str(installed))
    assert r.returncode == code, r.stderr
