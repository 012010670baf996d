"""Starts and stops the local service (tools/local-service) for the tests, and talks to it
through an independent python3-websockets client."""
import asyncio
import contextlib
import functools
import json
import os
import pathlib
import pwd
import random
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest
import websockets


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVICE_DIR = os.path.join(ROOT, "tools", "local-service")
SERVICE = os.path.join(SERVICE_DIR, "local_service.py")
EXAMPLES = os.path.join(ROOT, "examples")
PYTHON = "/usr/bin/python3"
NOTE = "local service: "


def real_nvcc():
    found = shutil.which("nvcc")
    if found:
        return found
    return "/usr/local/cuda/bin/nvcc" if os.access("/usr/local/cuda/bin/nvcc", os.X_OK) else None


NVCC = real_nvcc()


def needs_nvcc(test):
    """Marks a test that compiles with the machine's nvcc. scripts/install-cuda-toolkit.sh
    (run by scripts/test.sh) installs one,
    so a machine without it fails the test rather than skipping it."""
    @functools.wraps(test)
    def checked(*args, **kwargs):
        if NVCC is None:
            pytest.fail("no nvcc on this machine (scripts/install-cuda-toolkit.sh installs it)")
        return test(*args, **kwargs)
    return checked


# Stands in for nvcc: reports a release, fails on a source holding "#error", takes N seconds
# for a source holding a line "# compile-sleep N", creates PATH (failing with the shell's
# message when it cannot) for a line "# compile-write PATH", "compiles" a shell script by
# installing it as the program, and anything else as C.
FAKE_NVCC = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "Cuda compilation tools, release 12.4, V12.4.99"; exit 0; fi
[ "$1" = "-o" ] || exit 99
out="$2"; shift 2
for f in "$@"; do
  if grep -q '^#error' "$f"; then echo "$f(1): error: stop here" >&2; exit 2; fi
done
pause=$(sed -n 's/^# compile-sleep //p' "$1")
[ -z "$pause" ] || sleep "$pause"
target=$(sed -n 's/^# compile-write //p' "$1")
[ -z "$target" ] || : > "$target" || exit 3
if head -n 1 "$1" | grep -q '^#!'; then cp "$1" "$out" && chmod 700 "$out"; exit; fi
exec cc -x c -o "$out" "$1"
"""


class Service:
    def __init__(self, proc, port, tmpdir, log):
        self.proc, self.port, self.tmpdir, self.log = proc, port, tmpdir, log
        self.cleanup = []

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def leftovers(self):
        return os.listdir(self.tmpdir)

    def log_text(self):
        return self.log.read_text(errors="replace")

    def has_gpu(self):
        return "no CUDA device is usable here" not in self.log_text()


def start_service(tmp_path, args, nvcc, tmpdir, prefix=(), env=None):
    cleanup = []
    if nvcc == "fake":
        # In a toolkit folder of its own, as a real one is: the sandbox shows that folder. Open
        # to all, as a toolkit must be for a service started as root, whose runs are other
        # users (pytest's own folders are open to their owner only).
        home = pathlib.Path(tempfile.mkdtemp(prefix="zentavo-fake-toolkit-", dir="/tmp"))
        home.chmod(0o755)
        cleanup.append(home)
        nvcc = home / "toolkit" / "bin" / "nvcc"
        nvcc.parent.mkdir(parents=True, exist_ok=True)
        nvcc.write_text(FAKE_NVCC)
        nvcc.chmod(0o755)
    log = tmp_path / f"service-{time.monotonic_ns()}.log"
    # These runs test the native path (with a stand-in nvcc or the real one) unless a test
    # asks for the simulator.
    kernels = [] if any(a.startswith("--kernels") for a in args) else ["--kernels", "native"]
    argv = [*prefix, PYTHON, SERVICE, "--port", "0", "--nvcc",
            str(nvcc) if nvcc is not None else str(tmp_path / "no-such-nvcc"), *kernels, *args]
    with open(log, "wb") as log_file:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log_file,
                                stdin=subprocess.DEVNULL,
                                env=dict(os.environ, TMPDIR=str(tmpdir), **(env or {})))
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    first = proc.stdout.readline().decode() if ready else ""
    if not first.startswith("listening on 127.0.0.1:"):
        proc.kill()
        proc.wait()
        for path in cleanup:
            shutil.rmtree(path, ignore_errors=True)
        pytest.fail(f"the service did not start: {first!r}\n{log.read_text()}")
    svc = Service(proc, int(first.rsplit(":", 1)[1]), tmpdir, log)
    svc.cleanup = cleanup
    return svc


def stop_service(svc):
    if svc.proc.poll() is None:
        svc.proc.send_signal(signal.SIGTERM)
    try:
        svc.proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        svc.proc.kill()
        svc.proc.wait()
        pytest.fail("the service did not stop within 20 s of SIGTERM")
    finally:
        svc.proc.stdout.close()
        for path in svc.cleanup:
            shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def service(tmp_path, *args, nvcc="fake", tmpdir=None, env=None):
    """Starts the service on a free port with its own TMPDIR (and `env` added to its
    environment); stops it with SIGTERM."""
    tmp_path = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    if tmpdir is None:
        tmpdir = tmp_path / "service-tmp"
        tmpdir.mkdir()
    svc = start_service(tmp_path, args, nvcc, tmpdir, env=env)
    try:
        yield svc
    finally:
        stop_service(svc)


def bwrap_works_for(user):
    probe = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
             "bwrap", "--unshare-all", "--ro-bind", "/", "/", "true"]
    return subprocess.run(probe, capture_output=True, timeout=30).returncode == 0


@contextlib.contextmanager
def unprivileged_service(*args, nvcc="fake", user="nobody"):
    """Starts the service as an ordinary user (from root, through setpriv), with a TMPDIR
    of that user's; skips the test when that cannot be done here."""
    if os.geteuid() != 0:
        pytest.skip("needs root to start the service as another user")
    user = pwd.getpwnam(user)
    assert shutil.which("bwrap"), "no bubblewrap (scripts/install-deps.sh installs it)"
    if not bwrap_works_for(user):
        pytest.skip("this system lets no unprivileged user make a user namespace")
    home = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(home, 0o755)
        tmpdir = os.path.join(home, "tmp")
        os.mkdir(tmpdir)
        os.chown(tmpdir, user.pw_uid, user.pw_gid)
        prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
        svc = start_service(pathlib.Path(home), list(args), nvcc, pathlib.Path(tmpdir), prefix)
        try:
            yield svc
        finally:
            stop_service(svc)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def get(svc, path, headers=None):
    req = urllib.request.Request(svc.base + path, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


def run_request(files, mode="functional", gpu="GTX TITAN X"):
    return json.dumps({
        "submissionId": "00000000-0000-0000-0000-000000000000", "action": "run",
        "submission": {"id": "00000000-0000-0000-0000-000000000000",
                       "files": [{"name": n, "content": c} for n, c in files],
                       "language": "cuda", "action": "", "accelerator": gpu, "mode": mode,
                       "userId": "00000000-0000-0000-0000-000000000000", "public": False,
                       "output": "", "status": "", "metrics": {}},
        "stdin": ""}) + "\n"


def stdin_request(sid, line):
    return json.dumps({"submissionId": sid, "action": "stdin",
                       "submission": {"files": None}, "stdin": line}) + "\n"


async def exchange(port, request, lines=(), wait_for=None, timeout=60):
    """Sends a run request, then each stdin line (after `wait_for` text shows on stdout when
    given); returns every response up to the final one."""
    async def go():
        uri = f"ws://127.0.0.1:{port}/api/v1/ws/submit"
        async with websockets.connect(uri, extra_headers={"X-Cli-Version": "1.2.0"}) as ws:
            await ws.send(request)
            got, sent, stdout = [], False, ""
            while True:
                msg = json.loads(await ws.recv())
                got.append(msg)
                if msg["type"] == "stdout":
                    stdout += msg["output"]
                if not sent and (wait_for is None or wait_for in stdout):
                    for line in lines:
                        await ws.send(stdin_request(got[0]["submissionId"], line))
                    sent = True
                if msg["status"] not in ("", "running"):
                    return got
    return await asyncio.wait_for(go(), timeout)


async def read_until(ws, words, got):
    """Reads the run's messages into `got` until its stdout holds `words` or the run ends;
    returns its stdout."""
    while True:
        msg = json.loads(await ws.recv())
        got.append(msg)
        out = "".join(m["output"] for m in got if m["type"] == "stdout")
        if words in out or msg["status"] not in ("", "running"):
            return out


def talk(port, request, **kw):
    return asyncio.run(exchange(port, request, **kw))


def notes(msgs):
    return [m["output"] for m in msgs if m["type"] == "stderr" and m["output"].startswith(NOTE)]


def streams(msgs):
    """(stdout, stderr) of the program, the service's own notes left out."""
    out = "".join(m["output"] for m in msgs[:-1] if m["type"] == "stdout")
    err = "".join(m["output"] for m in msgs[:-1]
                  if m["type"] == "stderr" and not m["output"].startswith(NOTE))
    return out, err


def script(body):
    return [("prog.cu", "#!/bin/sh\n" + body)]


def marked_sleep():
    """A sleep command whose duration marks its process uniquely, and a check whether any
    process of that mark is still running (seen from outside any sandbox)."""
    seconds = f"{random.randint(300, 899)}.{random.randint(100000, 999999)}"

    def running():
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        if f.read() == b"sleep\0" + seconds.encode() + b"\0":
                            with open(f"/proc/{entry}/stat") as st:
                                if st.read().rsplit(")", 1)[1].split()[0] != "Z":
                                    return True
                except OSError:
                    continue
        return False
    return f"sleep {seconds}", running


def wait_until(check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return False
