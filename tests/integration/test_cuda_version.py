"""`zentavo cuda-version`: its command line, the query and its outcome."""

import pytest

from conftest import closed_port, run_zentavo
from http_peers import Answer

PREFIX = b"Error: "
OUT_OF_DATE = b"your CLI is out of date. Run `zentavo upgrade` to update"
USAGE = (b"Usage of cuda-version:\n"
         b"  -m, --mode string   Simulation mode (functional or cycle-accurate)\n")


def path(mode):
    return "/api/v1/settings/cuda/%s/version" % mode


def cuda_version(server, *args):
    return run_zentavo("cuda-version", *args,
                       extra_env={"ZENTAVO_SERVICE_URL": server.host_port})


@pytest.mark.parametrize("args,stderr", [
    ([], b"--mode is required\n"),
    (["extra"], b"--mode is required\n"),
    (["--mode="], b"--mode is required\n"),
    (["-m", "", "x"], b"--mode is required\n"),
    (["--mode", "functional", "a", "b"], b"unexpected argument: a\n"),
    (["a", "--mode", "functional"], b"unexpected argument: a\n"),
    (["-mcycle-accurate", "--", "-x"], b"unexpected argument: -x\n"),
    (["--mode", "Functional"],
     b'error: invalid mode "Functional", allowed: functional | cycle-accurate\n'),
    (["--mode", "FUNCTIONAL", "extra"],
     b'error: invalid mode "FUNCTIONAL", allowed: functional | cycle-accurate\n'),
    (["--gpu", "x"], b"error: unknown flag: --gpu\n"),
    (["--mode"], b"error: flag needs an argument: --mode\n"),
], ids=lambda v: repr(v) if isinstance(v, list) else "")
def test_bad_command_line_sends_nothing(server, help_screen, args, stderr):
    r = cuda_version(server, *args)
    assert (r.returncode, r.stdout, r.stderr) == (2, help_screen, stderr)
    assert server.requests == []


def test_help_request_prints_usage_then_error_then_help(server, help_screen):
    r = cuda_version(server, "-h")
    assert r.returncode == 0
    assert r.stdout == help_screen
    assert r.stderr.startswith(USAGE + b"error: ")
    assert r.stderr.count(b"\n") == 3
    assert server.requests == []


@pytest.mark.parametrize("args,mode", [
    (["--mode", "functional"], "functional"),
    (["-m", "cycle-accurate"], "cycle-accurate"),
    (["--mode=cycle-accurate"], "cycle-accurate"),
    (["-m", "functional", "--mode", "cycle-accurate"], "cycle-accurate"),
])
def test_version_printed_and_mode_in_path(server, args, mode):
    server.route(path(mode), Answer.json(b'{"version":"12.4"}'))
    r = cuda_version(server, *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"CUDA version: 12.4\n", b"")
    [req] = server.requests
    assert (req.method, req.target) == ("GET", path(mode))
    assert req.header("Accept") == "application/json"
    assert req.header("X-Cli-Version") == "1.2.0"


@pytest.mark.parametrize("body", [b"{}", b'{"version":""}', b'{"version":null}', b"null"])
def test_empty_version_is_still_an_answer(server, body):
    server.route(path("functional"), Answer.json(body))
    r = cuda_version(server, "--mode", "functional")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"CUDA version: \n", b"")


@pytest.mark.parametrize("answer,message", [
    (Answer(426, b'{"version":"12.4"}'), OUT_OF_DATE),
    (Answer(500, b"boom"), b"unexpected status 500: boom"),
    (Answer(204, b""), b"unexpected status 204: "),
    (Answer(200, b""), b"failed to parse response: unexpected end of JSON input"),
])
def test_query_failures(server, answer, message):
    server.route(path("functional"), answer)
    r = cuda_version(server, "--mode", "functional")
    assert (r.returncode, r.stdout, r.stderr) == (3, b"", PREFIX + message + b"\n")


def test_undecodable_version(server):
    server.route(path("functional"), Answer.json(b'{"version":12}'))
    r = cuda_version(server, "--mode", "functional")
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.startswith(PREFIX + b"failed to parse response: ")


def test_connection_refused():
    with closed_port() as port:
        r = run_zentavo("cuda-version", "-m", "functional",
                        extra_env={"ZENTAVO_SERVICE_URL": "127.0.0.1:%d" % port})
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.startswith(
        PREFIX + b'request failed: Get "http://127.0.0.1:%d%s": '
        % (port, path("functional").encode()))
