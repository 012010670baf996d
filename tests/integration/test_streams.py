"""Standard streams as other programs leave them: non-blocking pipes and terminals (a parent
such as an editor's terminal or a Node tool sets O_NONBLOCK on a stream it shares), and a run
started in the background of an interactive shell. Nothing written or typed may be lost."""
import asyncio
import fcntl
import json
import os
import pty
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import ZENTAVO_BIN, linux_only
from ws_peers import WebsocketsService

pytestmark = linux_only("O_NONBLOCK descriptors and POSIX job control")

SID = "9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48"
KiB = 1 << 10


def stop(proc):
    """Ends proc if a failed assertion left it running."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def msg(**fields):
    return json.dumps(fields)


def source(tmp_path):
    path = tmp_path / "a.cu"
    path.write_text("int main() { return 0; }\n")
    return str(path)


def env_for(service):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZENTAVO_SERVICE_URL": service.address}


def output_service(stream, pieces, piece_size):
    """A service that sends pieces * piece_size bytes of `stream` output, then "completed"."""
    async def handler(ws, path):
        await ws.recv()
        for i in range(pieces):
            text = chr(ord("a") + i % 26) * piece_size
            await ws.send(msg(status="running", type=stream, output=text))
        await ws.send(msg(status="completed"))
        await asyncio.sleep(1)
    return handler


def expected_output(pieces, piece_size):
    return b"".join(bytes([ord("a") + i % 26]) * piece_size for i in range(pieces))


def read_slowly(fd, want, timeout=60):
    """Reads `want` bytes from fd, starting late and pausing, so the writer meets a full
    stream many times."""
    time.sleep(0.3)
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 16 * KiB)
        except OSError:  # EIO: the terminal's other side has gone
            break
        if not chunk:
            break
        got += chunk
        if len(got) % (256 * KiB) < 16 * KiB:
            time.sleep(0.01)
    return bytes(got)


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_non_blocking_pipe_gets_all_output(tmp_path, stream):
    pieces, size = 64, 64 * KiB  # 4 MiB: sixty-four times what a pipe holds
    with WebsocketsService(output_service(stream, pieces, size)) as service:
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: write_end}
        proc = subprocess.Popen([ZENTAVO_BIN, "run", source(tmp_path)], stdin=subprocess.DEVNULL,
                                env=env_for(service), **streams)
        os.close(write_end)
        try:
            got = read_slowly(read_end, pieces * size)
            code = proc.wait(timeout=30)
        finally:
            os.close(read_end)
            stop(proc)
    assert got == expected_output(pieces, size)
    assert code == 0


def test_non_blocking_terminal_gets_all_output(tmp_path):
    pieces, size = 16, 64 * KiB
    with WebsocketsService(output_service("stdout", pieces, size)) as service:
        master, slave = pty.openpty()
        os.set_blocking(slave, False)
        proc = subprocess.Popen([ZENTAVO_BIN, "run", source(tmp_path)], stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=subprocess.PIPE, env=env_for(service))
        try:
            got = read_slowly(master, pieces * size)
            code = proc.wait(timeout=30)
            # The flags belong to whoever shares the terminal: left as they were.
            assert not os.get_blocking(slave)
        finally:
            os.close(slave)
            os.close(master)
            stop(proc)
        err = proc.stderr.read()
        proc.stderr.close()
    assert got == expected_output(pieces, size)
    assert (code, err) == (0, b"")


def stdin_service(lines_wanted, received, first_output=None):
    """Starts the forwarder at once, collects stdin lines, and completes the run once
    lines_wanted have arrived."""
    async def handler(ws, path):
        await ws.recv()
        await ws.send(msg(submissionId=SID, status="running", type="stdout",
                          output=first_output or "ready\n"))
        while len(received) < lines_wanted:
            received.append(json.loads(await ws.recv())["stdin"])
        await ws.send(msg(status="completed", type="stdout", output="bye\n"))
        await asyncio.sleep(1)
    return handler


def test_non_blocking_stdin_is_read_as_lines_come(tmp_path):
    received = []
    with WebsocketsService(stdin_service(3, received)) as service:
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        proc = subprocess.Popen([ZENTAVO_BIN, "run", source(tmp_path)], stdin=read_end,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env_for(service))
        os.close(read_end)
        try:
            # The forwarder finds the pipe empty before each line arrives.
            for line in (b"one\n", b"two\n", b"three\n"):
                time.sleep(0.3)
                os.write(write_end, line)
            out, err = proc.communicate(timeout=30)
        finally:
            os.close(write_end)
            stop(proc)
    assert received == ["one", "two", "three"]
    assert (proc.returncode, out, err) == (0, b"ready\nbye\n", b"")


# Stands in for an interactive shell: leads a session whose controlling terminal is the
# pseudo-terminal on descriptor 0, starts the client as a background job (a process group of
# its own, not the terminal's foreground group), prints its PID, and on SIGUSR1 brings it to
# the foreground as `fg` would.
JOB_SHELL = r"""
import os, signal, sys, fcntl, termios
os.setsid()
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
go, ready = os.pipe()
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    # The job starts only once its number is out: its own output shares this stdout.
    os.close(ready)
    os.read(go, 1)
    os.execv(sys.argv[1], sys.argv[1:])
os.setpgid(pid, pid)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
signal.signal(signal.SIGUSR1, lambda *_: os.tcsetpgrp(0, pid))
print(pid, flush=True)
os.close(ready)
while True:
    try:
        _, status = os.waitpid(pid, 0)
        break
    except InterruptedError:
        continue
sys.exit(os.waitstatus_to_exitcode(status))
"""


def read_line(stream, timeout=10):
    """One line from a pipe, or what came of it before timeout."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_background_job_waits_for_the_foreground_instead_of_stopping(tmp_path):
    received = []
    later_output = []

    async def handler(ws, path):
        await ws.recv()
        await ws.send(msg(submissionId=SID, status="running", type="stdout", output="started\n"))
        # Output keeps flowing while the job is in the background.
        await asyncio.sleep(0.8)
        await ws.send(msg(status="running", type="stdout", output="still running\n"))
        later_output.append(True)
        received.append(json.loads(await ws.recv())["stdin"])
        await ws.send(msg(status="completed"))
        await asyncio.sleep(1)

    with WebsocketsService(handler) as service:
        master, slave = pty.openpty()
        shell = subprocess.Popen([sys.executable, "-c", JOB_SHELL, ZENTAVO_BIN, "run",
                                  source(tmp_path)],
                                 stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env_for(service))
        os.close(slave)
        try:
            pid = int(read_line(shell.stdout))
            assert read_line(shell.stdout) == b"started\n"
            assert read_line(shell.stdout) == b"still running\n"
            # The forwarder has met the terminal in the background by now; the client was
            # not stopped for it.
            time.sleep(0.5)
            assert process_state(pid) != "T"
            os.write(master, b"typed in the foreground\n")
            time.sleep(0.5)
            assert received == []  # not read while in the background
            shell.send_signal(signal.SIGUSR1)
            code = shell.wait(timeout=20)
        finally:
            os.close(master)
            stop(shell)
        err = shell.stderr.read()
        shell.stdout.close()
        shell.stderr.close()
    assert received == ["typed in the foreground"]
    assert (code, err) == (0, b"")
