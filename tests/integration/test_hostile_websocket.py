"""Hostile and broken WebSocket services, one row each: the client ends within a time bound,
with the expected exit status and message, and its peak memory stays bounded. The limits are
the product's own (64 MiB per message), small enough to test directly over loopback.

The row that can only end through the 60 s send limit runs with ZENTAVO_SLOW_TESTS=1 (the same
limit is tested with a short period by the unit tests)."""
import os
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import RSS_SLACK_MIB, WINDOWS, ZENTAVO_BIN
from ws_peers import OP_BINARY, OP_CONT, OP_PING, OP_TEXT, RawService, encode_frame

MiB = 1 << 20
client_done = threading.Event()
FINAL = '{"status":"completed","type":"stdout","output":"done\\n"}'
OUTPUT_HEAD = b'{"type":"stdout","output":"'
OUTPUT_TAIL = b'"}'


def header(opcode, length, fin=True):
    """A frame header announcing length bytes of payload, without them."""
    return struct.pack("!BBQ", (0x80 if fin else 0) | opcode, 127, length)


def quietly(send):
    """Runs send(), ignoring the client going away meanwhile (it is allowed to)."""
    try:
        send()
    except (BrokenPipeError, ConnectionResetError):
        pass


def one_message_over_the_limit(conn):
    conn.accept()
    conn.recv_message()
    quietly(lambda: conn.send(header(OP_TEXT, 65 * MiB) + b"a" * (65 * MiB)))


def message_at_the_limit(conn):
    conn.accept()
    conn.recv_message()
    body = OUTPUT_HEAD + b"a" * (64 * MiB - len(OUTPUT_HEAD) - len(OUTPUT_TAIL)) + OUTPUT_TAIL
    assert len(body) == 64 * MiB
    for i in range(0, len(body), MiB):
        opcode = OP_TEXT if i == 0 else OP_CONT
        conn.send_frame(opcode, body[i:i + MiB], fin=i + MiB >= len(body))
    conn.send_text(FINAL)
    conn.wait_eof(20)


def endless_fragmented_message(conn):
    conn.accept()
    conn.recv_message()
    piece = encode_frame(OP_CONT, b"a" * 65536, fin=False)

    def flood():
        conn.send_frame(OP_TEXT, OUTPUT_HEAD, fin=False)
        while True:
            conn.send(piece)

    quietly(flood)


def huge_length_then_silence(conn):
    conn.accept()
    conn.recv_message()
    conn.send(header(OP_BINARY, 20 << 30))
    conn.wait_eof(20)


def length_under_the_limit_then_silence(conn):
    # Allowed by the limit but never sent: the client must not set memory aside for it, and
    # ends when the service goes.
    conn.accept()
    conn.recv_message()
    conn.send(header(OP_TEXT, 60 * MiB) + OUTPUT_HEAD)
    time.sleep(2)


def pings_while_never_reading(conn):
    conn.accept()
    conn.recv_message()
    # The client's pongs pile up in the service's buffers, unread, and then in nobody's.
    conn.send(encode_frame(OP_PING, b"ping") * 2_000_000)
    conn.send_text(FINAL)
    # Closing with the pongs unread would reset the connection and drop what the client has
    # not read yet.
    client_done.wait(60)


def never_reads_a_large_request(conn):
    # The request is far larger than both sockets' buffers; the service never reads it and
    # drops the connection after a while (the client's own 60 s send limit is tested in the
    # unit tests).
    conn.accept()
    time.sleep(3)


def never_reads_and_stays(conn):
    conn.accept()
    client_done.wait(120)


def silent_then_answers(conn):
    # No limit on a silent run: long simulations are normal.
    conn.accept()
    conn.recv_message()
    time.sleep(3)
    conn.send_text(FINAL)
    conn.wait_eof()


# A 40 MiB output of 80-byte lines: every line feed is an escape, so the text must be decoded.
BIG_LINES = b"x" * 79 + b"\n"
BIG_OUTPUT = BIG_LINES * (40 * MiB // len(BIG_LINES))
BIG_MESSAGE = OUTPUT_HEAD + BIG_OUTPUT.replace(b"\n", b"\\n") + OUTPUT_TAIL


def large_output(fragment):
    def script(conn):
        conn.accept()
        conn.recv_message()
        step = fragment or len(BIG_MESSAGE)
        for i in range(0, len(BIG_MESSAGE), step):
            conn.send_frame(OP_TEXT if i == 0 else OP_CONT, BIG_MESSAGE[i:i + step],
                            fin=i + step >= len(BIG_MESSAGE))
        conn.send_text(FINAL)
        conn.wait_eof(20)
    return script


SMALL = "int main() {}"

# name: (script, source size, exit status (None: any failure), stdout, stderr,
#        time bound in s, peak RSS bound in MiB)
CASES = {
    "one 65 MiB message": (one_message_over_the_limit, None, None, b"",
                           b"Connection closed: websocket: read limit exceeded\n", 15, 24),
    "a 64 MiB message is still read": (message_at_the_limit, None, 0, None, b"", 60, 200),
    "endless fragmented message": (endless_fragmented_message, None, None, b"",
                                   b"Connection closed: websocket: read limit exceeded\n", 30, 100),
    "a frame announcing 20 GiB, then silence": (huge_length_then_silence, None, None, b"",
                                                b"Connection closed: websocket: read limit exceeded\n",
                                                10, 24),
    "a frame announcing 60 MiB, then silence until the service goes": (
        length_under_the_limit_then_silence, None, None, b"",
        b"Connection closed: websocket: close 1006 (abnormal closure): unexpected EOF\n", 15, 24),
    "2 million pings while never reading": (pings_while_never_reading, None, 0, b"done\n", b"", 30, 24),
    "a service that never reads a large request": (never_reads_a_large_request, 100 * MiB, None, b"",
                                                   None, 20, 100 + 32),
    "a silent run is not cut off": (silent_then_answers, None, 0, b"done\n", b"", 15, 24),
    # One copy of the message, decoded where it lies; the bound is 1.5 times the message.
    "a 40 MiB output in one frame": (large_output(None), None, 0, BIG_OUTPUT + b"done\n", b"", 30, 60),
    "a 40 MiB output in 1 MiB fragments": (large_output(MiB), None, 0, BIG_OUTPUT + b"done\n", b"", 30, 60),
}
SLOW_CASES = {
    "a service that never reads and never goes": (
        never_reads_and_stays, 100 * MiB, None, b"",
        b"Failed to send payload: websocket: send stalled: no progress for 60 s\n", 90, 100 + 32),
}
slow_only = pytest.mark.skipif(os.environ.get("ZENTAVO_SLOW_TESTS") != "1",
                               reason="ends only through the 60 s send limit; set ZENTAVO_SLOW_TESTS=1 to run")


# Runs argv[2:] and writes its peak RSS in KiB and its exit status to the file argv[1]. The
# client is started from this small process rather than from the test, because Linux counts
# the memory of the process that execs into a child's peak.
MEASURE = """
import os, sys
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (usage.ru_maxrss, os.waitstatus_to_exitcode(status)))
"""


def run_measured(args, env, time_bound, base):
    """Runs the client, killing it after time_bound seconds; returns (exit status, stdout,
    stderr, seconds, peak RSS in MiB) of that one process."""
    paths = [str(base) + suffix for suffix in (".out", ".err", ".usage")]
    with open(paths[0], "wb") as out, open(paths[1], "wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/python3", "-c", MEASURE, paths[2], *args], stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        try:
            proc.wait(time_bound)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        elapsed = time.monotonic() - start
        client_done.set()
    with open(paths[0], "rb") as f:
        stdout = f.read()
    with open(paths[1], "rb") as f:
        stderr = f.read()
    with open(paths[2]) as f:
        rss, status = (int(v) for v in f.read().split())
    return status, stdout, stderr, elapsed, rss / 1024


@pytest.mark.parametrize("name", list(CASES) + [pytest.param(n, marks=slow_only) for n in SLOW_CASES])
def test_hostile_service(tmp_path, name):
    script, source_size, status, stdout, stderr, time_bound, rss_bound = {**CASES, **SLOW_CASES}[name]
    client_done.clear()
    source = tmp_path / "a.cu"
    if source_size is None:
        source.write_text(SMALL)
    else:
        source.write_bytes(b"x" * source_size)
    with RawService(script) as service:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
               "ZENTAVO_SERVICE_URL": service.address}
        rc, out, err, elapsed, rss = run_measured([os.path.abspath(ZENTAVO_BIN), "run", str(source)], env,
                                                  time_bound, tmp_path / "client")
        assert service.done.wait(30), "the service's script did not end"
    assert elapsed < time_bound, "%s: still running after %d s" % (name, time_bound)
    if status is None:
        assert rc not in (0, -signal.SIGABRT, -signal.SIGSEGV), (rc, err)
    else:
        assert rc == status, err
    if stdout is not None:
        assert out == stdout
    else:
        assert len(out) == 64 * MiB - len(OUTPUT_HEAD) - len(OUTPUT_TAIL) + len(b"done\n")
    if stderr is not None:
        assert err == stderr
    else:
        assert err.startswith(b"Failed to send payload: ") and err.count(b"\n") == 1, err
    # Under Wine the measured process holds Wine's own memory as well.
    if not WINDOWS:
        assert rss <= rss_bound + RSS_SLACK_MIB, "%s: peak RSS %.0f MiB" % (name, rss)
    assert not [e for e in service.errors if not isinstance(e, (EOFError, OSError))], service.errors
