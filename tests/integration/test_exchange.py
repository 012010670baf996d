"""Whole runs against a python3-websockets service: output streams, final status, the stdin
forwarder, and the end of the process while standard input stays open."""
import asyncio
import contextlib
import json
import os
import re
import select
import subprocess
import time

import pytest
import websockets

from conftest import (WINE_CONSOLE, ZENTAVO_BIN, command_for, linux_only, on_pty, run_on_pty,
                      run_on_pty_pipe, run_with_stderr_on_pty, windows_only)
from ws_peers import WebsocketsService

NIL = "00000000-0000-0000-0000-000000000000"
SID = "9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48"
OTHER = "0b8e9a4f-1111-4c3d-8e2f-123456789abc"


def msg(**fields):
    return json.dumps(fields)


class Exchange:
    """Runs `zentavo run a.cu` against a service that first receives the run request, then plays
    `script(ws, received)`; received collects every later message the client sends."""

    def __init__(self, script):
        self.requests = []
        self.received = []
        self.script = script

    async def handler(self, ws, path):
        self.requests.append(json.loads(await ws.recv()))

        async def collect():
            try:
                async for m in ws:
                    self.received.append(json.loads(m))
            except websockets.ConnectionClosed:
                pass

        collector = asyncio.ensure_future(collect())
        await self.script(ws, self)
        try:
            await asyncio.wait_for(collector, 5)
        except asyncio.TimeoutError:
            collector.cancel()

    async def wait_for(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.received) < count and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        assert len(self.received) >= count, self.received


def start(tmp_path, address, binary=None):
    source = tmp_path / "a.cu"
    source.write_text("int main() { return 0; }\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZENTAVO_SERVICE_URL": address}
    return subprocess.Popen([binary or ZENTAVO_BIN, "run", str(source)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def run_exchange(tmp_path, script, stdin=b"", close_stdin=True, timeout=30):
    exchange = Exchange(script)
    with WebsocketsService(exchange.handler) as service:
        proc = start(tmp_path, service.address)
        try:
            if close_stdin:
                out, err = proc.communicate(input=stdin, timeout=timeout)
            else:
                proc.stdin.write(stdin)
                proc.stdin.flush()
                out, err = _communicate_open(proc, timeout)
        finally:
            proc.kill()
            proc.wait()
        assert not service.errors, service.errors
    return proc.returncode, out, err, exchange


def _communicate_open(proc, timeout):
    """Waits for the process while its standard input stays open."""
    proc.wait(timeout=timeout)
    out, err = proc.stdout.read(), proc.stderr.read()
    return out, err


@contextlib.contextmanager
def served(tmp_path, script):
    """A service that plays script and a source file to run against it: yields (exchange,
    service, source) for a test that starts the program in a way of its own."""
    exchange = Exchange(script)
    with WebsocketsService(exchange.handler) as service:
        source = tmp_path / "a.cu"
        source.write_text("int main() {}\n")
        yield exchange, service, source


def stdin_lines(exchange):
    assert all(m["action"] == "stdin" for m in exchange.received)
    return [m["stdin"] for m in exchange.received]


def test_output_streams_and_final_message(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(status="running", type="stdout", output="abc"))
        await ws.send(msg(status="running", type="stderr", output="err\n"))
        for kind in ("STDOUT", "log", "", "Stderr"):
            await ws.send(msg(status="running", type=kind, output="hidden"))
        await ws.send(msg(type="stdout", output="100%d %s\n"))     # no status: continues
        await ws.send(msg(type="stderr", output=""))
        await ws.send(msg(status="completed", type="stdout", output="last\n"))
        await ws.send(msg(status="running", type="stdout", output="never read"))

    code, out, err, ex = run_exchange(tmp_path, script)
    assert code == 0, err
    assert out == b"abc100%d %s\nlast\n"
    assert err == b"err\n"
    assert ex.requests[0]["action"] == "run"


@pytest.mark.parametrize("status,code", [
    # Any final status ends the run; only a success word makes it a success.
    ("Running", 1), ("failed", 1), ("RUNNING", 1), (" running", 1), ("compile_error", 1),
    ("timeout", 1), (" completed", 1),
    ("completed", 0), ("COMPLETE", 0), ("Success", 0), ("succeeded", 0), ("successful", 0),
    ("done", 0), ("Finished", 0), ("ok", 0),
])
def test_the_final_status_decides_the_exit_status(tmp_path, status, code):
    async def script(ws, ex):
        await ws.send(msg(status=status, type="stdout", output="x"))
        await ws.send(msg(status="completed", type="stdout", output="never read"))

    # A failing status is said after everything the service sent; a success adds nothing.
    said = b"" if code == 0 else b'run ended with status "%s"\n' % status.encode()
    assert run_exchange(tmp_path, script)[:3] == (code, b"x", said)


@pytest.mark.parametrize("status,said", [
    ("timeout", b'run ended with status "timeout"\n'),
    ("compile_error", b'run ended with status "compile_error"\n'),
    ("\x1b]0;x\x07\"", b'run ended with status "\\x1b]0;x\\a\\""\n'),
    ("e" * 250, b'run ended with status "' + b"e" * 200 + b'" ... (50 more bytes not shown)\n'),
], ids=["timeout", "compile_error", "escaped", "long"])
def test_a_silent_failing_run_says_how_it_ended(tmp_path, status, said):
    """No output at all: the status line is all the user sees, after the remote stderr."""
    async def script(ws, ex):
        await ws.send(msg(status="running", type="stderr", output="remote says\n"))
        await ws.send(msg(status=status))

    assert run_exchange(tmp_path, script)[:3] == (1, b"", b"remote says\n" + said)


def test_failed_writes_of_remote_output_fail_the_run(tmp_path):
    """stdout on /dev/full: every write fails, the loss is said once with the system's reason,
    the run goes on to its end and exits 1."""
    async def script(ws, ex):
        await ws.send(msg(status="running", type="stdout", output="lost"))
        await ws.send(msg(status="running", type="stderr", output="seen"))
        await ws.send(msg(status="running", type="stdout", output="lost again"))
        await ws.send(msg(status="completed"))

    exchange = Exchange(script)
    with WebsocketsService(exchange.handler) as service, open("/dev/full", "wb") as full:
        source = tmp_path / "a.cu"
        source.write_text("x")
        r = subprocess.run([ZENTAVO_BIN, "run", str(source)], stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, timeout=30,
                           env={"ZENTAVO_SERVICE_URL": service.address})
    assert (r.returncode, r.stderr) == (1, b"zentavo: standard output: no space left on device\nseen")


def test_a_reader_that_leaves_ends_the_run_at_once(tmp_path):
    """`zentavo run x.cu | head -1`: once the pipe's reader has gone, the client drops the
    connection instead of following the run to its end."""
    ended = []

    async def script(ws, ex):
        try:
            for i in range(100000):
                await ws.send(msg(status="running", type="stdout", output="line %d\n" % i))
                await asyncio.sleep(0.001 if i > 10 else 0)
        except websockets.ConnectionClosed:
            ended.append(i)

    exchange = Exchange(script)
    with WebsocketsService(exchange.handler) as service:
        proc = start(tmp_path, service.address)
        first = proc.stdout.readline()
        proc.stdout.close()
        proc.stdin.close()
        code = proc.wait(timeout=20)
        err = proc.stderr.read()
    assert (first, code, err) == (b"line 0\n", 1, b"")
    assert ended and ended[0] < 99999


def test_binary_messages_are_read_too(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(status="done", type="stdout", output="bin").encode())

    code, out, _, _ = run_exchange(tmp_path, script)
    assert (code, out) == (0, b"bin")


@pytest.mark.parametrize("message, error", [
    (msg(submissionId="", status="running"), b"Connection closed: invalid UUID length: 0\n"),
    ('{"status":1}', None),
    ('[1,2]', None),
    ('', b"Connection closed: unexpected EOF\n"),
])
def test_bad_message_ends_the_run(tmp_path, message, error):
    async def script(ws, ex):
        await ws.send(msg(type="stdout", output="before "))
        await ws.send(message)
        await ws.send(msg(status="completed", type="stdout", output="never read"))

    code, out, err, _ = run_exchange(tmp_path, script)
    assert code == 3
    assert out == b"before "
    if error is not None:
        assert err == error
    else:
        assert err.startswith(b"Connection closed: ") and err.count(b"\n") == 1


def test_close_by_service_reports_reason(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(type="stdout", output="partial"))
        await ws.close(1000, "done")

    code, out, err, _ = run_exchange(tmp_path, script)
    assert (code, out) == (3, b"partial")
    assert err == b"Connection closed: websocket: close 1000 (normal): done\n"


def test_forwarder_starts_with_first_id_and_keeps_it(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(submissionId=NIL, status="running"))
        await ws.send(msg(status="running", type="stdout", output="no id yet\n"))
        await asyncio.sleep(0.3)
        assert ex.received == [], "lines wait until a submission ID is known"
        await ws.send(msg(submissionId=SID, status="running"))
        await ex.wait_for(3)
        await ws.send(msg(submissionId=OTHER, status="running"))
        await asyncio.sleep(0.2)
        await ws.send(msg(status="completed"))

    code, out, err, ex = run_exchange(tmp_path, script, stdin=b"one\r\n\ntwo", close_stdin=True)
    assert code == 0, err
    assert out == b"no id yet\n"
    assert stdin_lines(ex) == ["one", "", "two"]
    assert {m["submissionId"] for m in ex.received} == {SID}
    # The exact request for a line: an empty submission, no accelerator or mode.
    assert json.dumps(ex.received[0], separators=(",", ":")) == (
        '{"submissionId":"%s","action":"stdin","submission":{"id":"%s","files":null,'
        '"language":"","action":"","userId":"%s","public":false,"output":"","status":"",'
        '"metrics":{}},"stdin":"one"}' % (SID, NIL, NIL))


def test_lines_of_any_length_and_order(tmp_path):
    long_line = "".join(chr(ord("a") + i % 26) for i in range(70_000))
    lines = ["first", long_line, "", "tab\there", "ünïcödé", "last\r"]
    data = ("\n".join(lines[:-1]) + "\n" + lines[-1] + "\n").encode() + b"no newline at end\r"

    async def script(ws, ex):
        await ws.send(msg(submissionId=SID, status="running"))
        await ex.wait_for(len(lines) + 1)
        await ws.send(msg(status="completed"))

    code, _, err, ex = run_exchange(tmp_path, script, stdin=data)
    assert code == 0, err
    assert stdin_lines(ex) == lines[:-1] + ["last", "no newline at end"]


def test_many_lines_arrive_in_order(tmp_path):
    count = 20_000

    async def script(ws, ex):
        await ws.send(msg(submissionId=SID, status="running"))
        await ex.wait_for(count, timeout=60)
        await ws.send(msg(status="completed"))

    data = b"".join(b"%d\n" % i for i in range(count))
    code, _, err, ex = run_exchange(tmp_path, script, stdin=data, timeout=90)
    assert code == 0, err
    assert stdin_lines(ex) == [str(i) for i in range(count)]


def test_process_ends_while_stdin_stays_open(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(submissionId=SID, status="running", type="stdout", output="prompt> "))
        await ex.wait_for(1)
        await ws.send(msg(status="completed", type="stdout", output="bye\n"))

    code, out, err, ex = run_exchange(tmp_path, script, stdin=b"answer\n", close_stdin=False, timeout=20)
    assert code == 0, err
    assert out == b"prompt> bye\n"
    assert stdin_lines(ex) == ["answer"]


def test_failure_ends_the_process_while_stdin_stays_open(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(submissionId=SID, status="running"))
        await ex.wait_for(1)
        await ws.close(4000)

    code, _, err, _ = run_exchange(tmp_path, script, stdin=b"x\n", close_stdin=False, timeout=20)
    assert code == 3
    assert err == b"Connection closed: websocket: close 4000\n"


def test_large_output_messages(tmp_path):
    big = "o" * 3_000_000

    async def script(ws, ex):
        await ws.send(msg(type="stdout", output=big))
        await ws.send(msg(status="completed", type="stdout", output="!"))

    code, out, err, _ = run_exchange(tmp_path, script)
    assert code == 0, err
    assert out == big.encode() + b"!"


@linux_only(WINE_CONSOLE)
def test_stderr_in_red_when_stdout_is_a_terminal(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(type="stderr", output="abc"))
        await ws.send(msg(type="stderr", output=""))
        await ws.send(msg(status="completed", type="stdout", output="x"))

    with served(tmp_path, script) as (exchange, service, source):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm",
               "ZENTAVO_SERVICE_URL": service.address}
        out, err, rc = run_on_pty([ZENTAVO_BIN, "run", str(source)], env)
    assert rc == 0, err
    assert err == b"\x1b[31mabc\x1b[0m\x1b[31m\x1b[0m"
    assert out == b"x"


@windows_only()
def test_stderr_in_red_when_stdout_is_a_cygwin_or_msys_pipe(tmp_path):
    async def script(ws, ex):
        await ws.send(msg(type="stderr", output="abc"))
        await ws.send(msg(status="completed", type="stdout", output="x"))

    with served(tmp_path, script) as (exchange, service, source):
        r = run_on_pty_pipe("msys-1888ae32e00d56aa-pty0-to-master", "run", str(source),
                            extra_env={"ZENTAVO_SERVICE_URL": service.address})
    assert (r.returncode, r.stderr, r.stdout) == (0, b"\x1b[31mabc\x1b[0m", b"x")


@windows_only()
def test_console_round_trip_of_unicode(tmp_path):
    """Typed into the console, forwarded as UTF-8, echoed by the service, shown on the console:
    the text survives both ways whatever the console's code page."""
    text = "h\u00e9llo \u2603 \U0001F600"

    async def script(ws, ex):
        await ws.send(msg(submissionId=SID, status="running", type="stdout", output=""))
        await ex.wait_for(1, timeout=60)
        await ws.send(msg(status="running", type="stdout", output="got:" + ex.received[0]["stdin"] + "|\n"))
        await ws.send(msg(status="completed"))

    with served(tmp_path, script) as (exchange, service, source):
        env = {"PATH": "/usr/bin:/bin", "TERM": "xterm", "LANG": "C.UTF-8",
               "ZENTAVO_SERVICE_URL": service.address}
        out = b""
        with on_pty([ZENTAVO_BIN, "run", str(source)], env, stdin_on_pty=True) as (proc, master):
            # Typed once the run has started, when the console reads the terminal key by key
            # (a carriage return is its Enter).
            deadline = time.monotonic() + 60
            while not exchange.requests and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    out += os.read(master, 65536)
            os.write(master, text.encode() + b"\r")
            while proc.poll() is None and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    try:
                        out += os.read(master, 65536)
                    except OSError:
                        break
            assert proc.wait(timeout=10) == 0, proc.stderr.read()
    assert exchange.received[0]["stdin"] == text
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", out)
    # Wine's terminal console shows each half of a surrogate pair on its own, so only the
    # characters of the Basic Multilingual Plane are compared on the way out.
    assert ("got:" + text[:-1]).encode() in shown, out


@pytest.mark.parametrize("redirect", ["<&-", pytest.param(">&-", marks=linux_only(
    "under Wine a closed descriptor becomes a handle on which every write fails"))])
def test_closed_standard_streams_are_not_reused(tmp_path, redirect):
    """A standard stream closed at start is opened on /dev/null, so nothing the client opens
    later (a socket, an eventfd) takes its place: no junk goes out as a stdin line, no output
    goes into a descriptor of the client's own."""
    async def script(ws, ex):
        await ws.send(msg(submissionId=SID, status="running", type="stdout", output="out"))
        await asyncio.sleep(0.5)
        await ws.send(msg(status="completed"))

    exchange = Exchange(script)
    source = tmp_path / "a.cu"
    source.write_text("x")
    with WebsocketsService(exchange.handler) as service:
        r = subprocess.run(["/bin/sh", "-c", 'exec "$@" ' + redirect, "sh", ZENTAVO_BIN, "run",
                            str(source)], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30, env={"ZENTAVO_SERVICE_URL": service.address})
    assert (r.returncode, r.stderr) == (0, b"")
    assert exchange.received == []


INPUT_ENDED = (b"zentavo: standard input has ended, and the service cannot be told so: a program "
               b"that reads more input waits until its time limit\n")


async def reads_on(ws, ex):
    """A program that reads its one line of input, then waits for more, silent, until the
    service's time limit ends it."""
    await ws.send(msg(submissionId=SID, status="running", type="stdout", output="ready\n"))
    await ex.wait_for(1)
    await asyncio.sleep(11.5)
    await ws.send(msg(status="timeout", type="stderr", output="time limit\n"))


@linux_only(WINE_CONSOLE)
def test_input_that_ends_before_a_program_that_reads_on_is_told_on_a_terminal(tmp_path):
    with served(tmp_path, reads_on) as (exchange, service, source):
        env = {"PATH": "/usr/bin:/bin", "ZENTAVO_SERVICE_URL": service.address}
        out, terminal, rc = run_with_stderr_on_pty([*command_for(ZENTAVO_BIN), "run", str(source)],
                                                   env, input=b"only line\n", timeout=40)
    assert (out, rc) == (b"ready\n", 1)
    # Red as the remote stderr is when stdout is a terminal; here it is a pipe.
    assert terminal == INPUT_ENDED + b'time limit\nrun ended with status "timeout"\n'
    assert stdin_lines(exchange) == ["only line"]


def test_input_that_ends_is_not_told_when_stderr_is_a_file(tmp_path):
    code, out, err, ex = run_exchange(tmp_path, reads_on, stdin=b"only line\n", timeout=40)
    assert (code, out, err) == (1, b"ready\n", b'time limit\nrun ended with status "timeout"\n')
    assert stdin_lines(ex) == ["only line"]
