"""Shared fixtures: the binary under test and a bounded way to run it."""
import os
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


@pytest.fixture
def zentavo():
    return run_zentavo
