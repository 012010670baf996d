"""Hostile or broken settings servers: every row must end with a clear failure, in bounded
time and memory. The body limit (16 MiB after decoding), the limit on headers and trailers
(1 MiB together) and the idle limit (nothing received for 60 s) are what stop them; answers
whose framing disagrees with itself fail instead of being read short.

Rows that can only end through the 60 s idle limit are slow; one of them always runs, the
others only with ZENTAVO_SLOW_TESTS=1 (the same limit is tested with a short period by the
unit tests of net/http_fetch)."""
import os
import signal
import subprocess
import sys
import threading
import time
import zlib

import pytest

from conftest import RSS_SLACK_MIB, ZENTAVO_BIN
from http_peers import Answer, RecordingServer, SilentServer

ENDPOINT = "/api/v1/settings/functional/accelerators"
PREFIX = b"Error fetching GPU list: "
MiB = 1024  # ru_maxrss counts KiB
SLOW = os.environ.get("ZENTAVO_SLOW_TESTS") == "1"
slow_only = pytest.mark.skipif(not SLOW, reason="ends only through the 60 s idle limit; "
                               "set ZENTAVO_SLOW_TESTS=1 to run")


def gzip_bomb(gib=2):
    """About 2 MB of gzip that inflates to `gib` GiB of zeros. Each MiB is compressed after a
    full flush, so every block but the first has the same bytes; the trailer is left out, as
    a client that stops at its limit never reads it."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    first = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    rest = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    return first + rest * (gib * 1024 - 1)


def gzip_bomb_answer():
    body = gzip_bomb()
    head = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    return Answer(raw=head + body)


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"


def endless_chunks():
    data = b"x" * 65536
    chunk = b"%x\r\n" % len(data) + data + b"\r\n"
    yield CHUNKED_HEAD + b'12\r\n{"accelerators":["\r\n'
    while True:
        yield chunk


def endless_trailers():
    """A whole chunked body, then trailer fields that never end (libcurl keeps every one)."""
    line = b"X-Trailer: " + b"t" * 1000 + b"\r\n"
    body = b'{"accelerators":[]}'
    yield CHUNKED_HEAD + b"%x\r\n%s\r\n0\r\n" % (len(body), body)
    while True:
        yield line * 64


def truncated_gzip_answer():
    """A gzip body whose deflate stream stops halfway; its length is announced truthfully."""
    body = zlib.compressobj(9, zlib.DEFLATED, 31)
    data = body.compress(b'{"accelerators":["%s"]}' % bytes(range(65, 91)) * 200) + body.flush()
    cut = data[:len(data) // 2]
    head = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
            "Content-Length: %d\r\n\r\n" % len(cut)).encode()
    return Answer(raw=head + cut)


def stall_after_headers():
    yield CHUNKED_HEAD + b'5\r\n{"acc\r\n'
    time.sleep(120)


def one_byte_a_second():
    yield CHUNKED_HEAD
    while True:
        yield b"1\r\nx\r\n"
        time.sleep(1)


# Runs argv[2:] and writes "<wait status> <peak RSS in KiB>" to the descriptor argv[1]. A small
# process of its own starts the program, because a child's peak RSS also counts the memory of
# whoever forked it (here, the test process).
SPAWNER = """
import os, sys
fd = int(sys.argv[1])
os.set_inheritable(fd, False)
report = os.fdopen(fd, "w")
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
report.write("%d %d" % (status, usage.ru_maxrss))
"""


def run_measured(server_host_port, timeout):
    """Runs `zentavo list-gpus` against the server; returns (status, stdout, stderr, seconds,
    peak RSS in KiB). The process is killed after `timeout` seconds."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/tmp"),
           "ZENTAVO_SERVICE_URL": server_host_port}
    report_r, report_w = os.pipe()
    start = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-S", "-c", SPAWNER, str(report_w), ZENTAVO_BIN,
                             "list-gpus"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, pass_fds=(report_w,),
                            start_new_session=True)
    os.close(report_w)
    killer = threading.Timer(timeout, os.killpg, (proc.pid, signal.SIGKILL))
    killer.start()
    try:
        out, err = proc.communicate()
    finally:
        killer.cancel()
    took = time.monotonic() - start
    with os.fdopen(report_r) as report:
        fields = report.read().split()
    if len(fields) != 2:
        return None, out, err, took, 0
    status, peak = map(int, fields)
    return os.waitstatus_to_exitcode(status), out, err, took, peak


def url_of(port):
    return b'"http://127.0.0.1:%d%s"' % (port, ENDPOINT.encode())


# (id, answer or None for a server that accepts and never answers, expected stderr after the
#  prefix (a callable of the port), time bound in s, peak RSS bound in KiB, marks)
ROWS = [
    ("gzip-bomb", gzip_bomb_answer,
     lambda port: b"failed to read response: response body exceeds 16 MiB", 20, 64 * MiB, ()),
    ("endless-chunked-body", lambda: Answer(stream=endless_chunks),
     lambda port: b"failed to read response: response body exceeds 16 MiB", 20, 64 * MiB, ()),
    ("endless-trailers", lambda: Answer(stream=endless_trailers),
     lambda port: b"failed to read response: response headers and trailers exceed 1 MiB", 20, 32 * MiB, ()),
    ("two-content-lengths", lambda: Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                b"Content-Length: 21\r\n\r\n{}\"accelerators\":[\"X\"]}"),
     lambda port: b"request failed: Get " + url_of(port) +
     b': response has conflicting Content-Length values "2" and "21"', 20, 32 * MiB, ()),
    ("truncated-gzip", truncated_gzip_answer,
     lambda port: b"failed to read response: truncated gzip data: the stream ends early", 20, 32 * MiB, ()),
    ("accepts-and-never-answers", None,
     lambda port: b"request failed: Get " + url_of(port) + b": nothing received for 60 s",
     90, 32 * MiB, ()),
    ("stalls-after-the-headers", lambda: Answer(stream=stall_after_headers),
     lambda port: b"failed to read response: nothing received for 60 s", 90, 32 * MiB,
     (slow_only,)),
    ("one-byte-a-second", lambda: Answer(stream=one_byte_a_second),
     lambda port: b"failed to read response: nothing received for 60 s", 120, 32 * MiB,
     (slow_only,)),
]


@pytest.mark.parametrize("answer,message,seconds,rss",
                         [pytest.param(*row[1:5], id=row[0], marks=row[5]) for row in ROWS])
def test_hostile_settings_server_fails_cleanly(answer, message, seconds, rss):
    with (SilentServer() if answer is None else RecordingServer(default=answer())) as srv:
        status, out, err, took, peak = run_measured("127.0.0.1:%d" % srv.port, seconds)
    assert took < seconds, "still running after %d s" % seconds
    assert (status, out, err) == (3, b"", PREFIX + message(srv.port) + b"\n")
    assert peak < rss + RSS_SLACK_MIB * MiB, "peak RSS %d KiB" % peak


def test_connection_has_tcp_keepalive():
    """While the server says nothing, the client's socket runs the keep-alive timer (column
    "tr" of /proc/net/tcp is 2), so a host that vanished would be noticed."""
    with SilentServer() as srv:
        proc = subprocess.Popen([ZENTAVO_BIN, "list-gpus"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={"PATH": "/usr/bin:/bin", "ZENTAVO_SERVICE_URL": "127.0.0.1:%d" % srv.port})
        try:
            timers = []
            deadline = time.monotonic() + 10
            while not timers and time.monotonic() < deadline:
                time.sleep(0.1)
                with open("/proc/net/tcp") as table:
                    for line in table.readlines()[1:]:
                        fields = line.split()
                        remote_port = int(fields[2].split(":")[1], 16)
                        if remote_port == srv.port and fields[3] == "01":  # established
                            timers.append(fields[5].split(":")[0])
        finally:
            proc.kill()
            proc.wait(timeout=10)
    assert timers == ["02"]
