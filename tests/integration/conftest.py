"""Shared fixtures: the binary under test, a bounded way to run it, a recording HTTP server, a
closed port, the help screen."""
import contextlib
import os
import pty
import select
import socket
import subprocess

import pytest

from http_peers import RecordingServer

ZENTAVO_BIN = os.environ.get("ZENTAVO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "zentavo")

# "windows" when the binaries are the Windows program run under Wine (scripts/test-windows.sh),
# "linux-arm64" when they are the AArch64 program run under qemu-user (scripts/test-arm64.sh).
PLATFORM = os.environ.get("ZENTAVO_PLATFORM", "linux-amd64")
WINDOWS = PLATFORM == "windows"
ARM64 = PLATFORM == "linux-arm64"
# The release asset that the program under test asks for when it upgrades itself.
PROGRAM_ASSET = {"windows": "zentavo-windows-amd64.exe",
                 "linux-arm64": "zentavo-linux-arm64"}.get(PLATFORM, "zentavo-linux-amd64")
# The emulator that runs a program built for another processor (ZENTAVO_BIN is a wrapper
# that calls it; a copy of a built program, as the upgrade tests make, needs it named).
EMULATOR = [os.environ["ZENTAVO_EMULATOR"]] if os.environ.get("ZENTAVO_EMULATOR") else []
# Peak-memory bounds hold for the program; under qemu-user the emulator's own memory (its
# translated code, its copy of the loader's mappings) counts in the same process as well.
RSS_SLACK_MIB = 16 if EMULATOR else 0
# A sanitizer's build (scripts/test-sanitizers.sh) holds shadow memory and keeps freed blocks
# aside to catch their reuse: no peak-memory bound of the program applies to it.
if os.environ.get("ZENTAVO_SANITIZER"):
    RSS_SLACK_MIB = float("inf")
# The build folder's Windows programs, for tests that start them in ways of their own.
WINDOWS_BUILD_DIR = os.environ.get("ZENTAVO_BUILD_DIR", "")
WINE = ["/usr/lib/wine/wine64"]


def linux_only(reason):
    """Marks a test, or a parameter set, as one that holds for the Linux program only."""
    return pytest.mark.skipif(WINDOWS, reason="Linux program only: " + reason)


def native_only(reason):
    """Marks a test that cannot hold under an emulator of another processor."""
    return pytest.mark.skipif(ARM64, reason="not under qemu-user: " + reason)


def program_independent():
    """Marks a test that never runs the program under test (a script, the local service): the
    native suite runs it, the Windows and AArch64 suites would only repeat it."""
    return pytest.mark.skipif(PLATFORM != "linux-amd64",
                              reason="runs no zentavo program; the native suite covers it")


def command_for(path):
    """The command that runs the program at path: through the emulator when it is a build
    for the emulated processor, as it is (a script, a native program) otherwise."""
    if EMULATOR:
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                return [*EMULATOR, path]
    return [path]


def windows_only(reason="Windows program only"):
    return pytest.mark.skipif(not WINDOWS, reason=reason)


# Why the byte-exact terminal tests hold for Linux only: Wine's console host puts its own
# cursor codes and CR CR LF line ends around what the program writes, and wraps at the
# terminal's width. The Windows rows reach colour through a Cygwin/MSYS pipe instead.
WINE_CONSOLE = "Wine's console host rewrites what reaches the terminal"


def wine_env(extra_env=None):
    """A clean environment for starting a Windows program under Wine directly."""
    env = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TMPDIR")
           if k in os.environ}
    env["PATH"] = "/usr/bin:/bin"
    env.update(extra_env or {})
    return env


def run_on_pty_pipe(pipe_name, *args, extra_env=None, timeout=30):
    """Runs the Windows program with standard output on a named pipe called pipe_name, as a
    Cygwin or MSYS terminal would give it, and returns what came through the pipe."""
    launcher = os.path.join(WINDOWS_BUILD_DIR, "zentavo_pty_pipe_launcher.exe")
    exe = os.path.join(WINDOWS_BUILD_DIR, "zentavo.exe")
    proc = subprocess.run([*WINE, launcher, pipe_name, exe, *args], capture_output=True,
                          stdin=subprocess.DEVNULL, env=wine_env(extra_env), timeout=timeout)
    return Completed(proc)


class Completed:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def __repr__(self):
        # What a failing row shows of a run among its locals (pytest -l): enough to see why.
        return (f"Completed(returncode={self.returncode}, stdout={self.stdout[:300]!r}, "
                f"stderr={self.stderr[:600]!r})")


def run_zentavo(*args, env=None, input=None, timeout=30, extra_env=None, binary=None):
    """Runs the CLI with a clean environment (no colour, no proxies) and returns bytes."""
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/tmp")}
    if env is not None:
        base = dict(env)
    if extra_env:
        base.update(extra_env)
    proc = subprocess.run([*command_for(binary or ZENTAVO_BIN), *args], input=input, capture_output=True,
                          env=base, timeout=timeout, stdin=None if input is not None else subprocess.DEVNULL)
    return Completed(proc)


@contextlib.contextmanager
def on_pty(argv, env, stdin_on_pty=False):
    """Starts argv with stdout (and stdin when stdin_on_pty, else an empty stdin) on a new
    pseudo-terminal, stderr a pipe; yields (process, the terminal's master side) and ends
    both afterwards."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=slave, stderr=subprocess.PIPE,
                            stdin=slave if stdin_on_pty else subprocess.DEVNULL, env=env)
    os.close(slave)
    try:
        yield proc, master
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def read_terminal(master, timeout, silence):
    """Everything written to the pseudo-terminal until the program closes it, CR LF as LF;
    fails with `silence` when nothing comes for timeout seconds."""
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            raise AssertionError(silence)
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the child has closed the terminal
            break
        if not chunk:
            break
        out += chunk
    return out.replace(b"\r\n", b"\n")


def run_on_pty(argv, env, timeout=30):
    """Runs argv with stdout on a pseudo-terminal (stderr a pipe, stdin empty) and returns
    (stdout, stderr, returncode); the terminal's CR LF line ends come back as LF."""
    with on_pty(argv, env) as (proc, master):
        out = read_terminal(master, timeout, "no output on the pseudo-terminal")
        err = proc.stderr.read()
        rc = proc.wait(timeout=timeout)
    return out, err, rc


def run_with_stderr_on_pty(argv, env, input=b"", timeout=30):
    """Runs argv with stderr on a new pseudo-terminal, stdout a pipe and input on a pipe that
    then closes; returns (stdout, what reached the terminal with LF line ends, returncode)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    try:
        proc.stdin.write(input)
        proc.stdin.close()
        terminal = read_terminal(master, timeout, "the program neither wrote nor ended")
        out = proc.stdout.read()
        rc = proc.wait(timeout=timeout)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    return out, terminal, rc


@contextlib.contextmanager
def closed_port():
    """A port on 127.0.0.1 where nothing listens, so that a connection is refused: bound (not
    listening) until the block ends, so that no other process can take it meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.fixture(scope="session")
def help_screen():
    """The help screen's bytes, as `zentavo help` writes them."""
    result = run_zentavo("help")
    assert result.returncode == 0 and result.stdout
    return result.stdout


@pytest.fixture
def zentavo():
    return run_zentavo


@pytest.fixture
def server_answer():
    """What `server` answers on a target no test routed (None: RecordingServer's 404); a test
    file overrides this fixture to change it."""
    return None


@pytest.fixture
def server(server_answer):
    """A recording HTTP server on 127.0.0.1 (http_peers.RecordingServer) for one test."""
    with RecordingServer(default=server_answer) as srv:
        yield srv
