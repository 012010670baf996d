"""Shared fixtures: the binary under test and a bounded way to run it."""
import os
import pty
import select
import subprocess

import pytest

ZENTAVO_BIN = os.environ.get("ZENTAVO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "zentavo")


class Completed:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr


def run_zentavo(*args, env=None, input=None, timeout=30, extra_env=None, binary=None):
    """Runs the CLI with a clean environment (no colour, no proxies) and returns bytes."""
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/tmp")}
    if env is not None:
        base = dict(env)
    if extra_env:
        base.update(extra_env)
    proc = subprocess.run([binary or ZENTAVO_BIN, *args], input=input, capture_output=True,
                          env=base, timeout=timeout, stdin=None if input is not None else subprocess.DEVNULL)
    return Completed(proc)


def run_on_pty(argv, env, timeout=30):
    """Runs argv with stdout on a pseudo-terminal (stderr a pipe, stdin empty) and returns
    (stdout, stderr, returncode); the terminal's CR LF line ends come back as LF."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=slave, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=env)
    os.close(slave)
    out = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            if not ready:
                raise AssertionError("no output on the pseudo-terminal")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the child has closed the terminal
                break
            if not chunk:
                break
            out += chunk
        err = proc.stderr.read()
        rc = proc.wait(timeout=timeout)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    return out.replace(b"\r\n", b"\n"), err, rc


@pytest.fixture
def zentavo():
    return run_zentavo
