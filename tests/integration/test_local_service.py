"""The local service (tools/local-service): its settings endpoints and submission WebSocket,
through an independent python3-websockets client. test_local_service_sandbox.py holds what
it does against hostile programs and clients, test_local_service_client.py runs the real CLI
against it.

Most runs use a stand-in nvcc that "compiles" a shell script (or a C file, with the machine's
C compiler), so they are fast and need no CUDA toolkit; a few compile the examples with the
real nvcc, which the set-up installs.
"""
import asyncio
import contextlib
import functools
import json
import os
import pathlib
import pwd
import random
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import uuid

import pytest
import websockets
import websockets.exceptions

from conftest import program_independent

pytestmark = program_independent()

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVICE = os.path.join(ROOT, "tools", "local-service", "local_service.py")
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
    """Marks a test that compiles with the machine's nvcc. scripts/install-deps.sh installs one,
    so a machine without it fails the test rather than skipping it."""
    @functools.wraps(test)
    def checked(*args, **kwargs):
        if NVCC is None:
            pytest.fail("no nvcc on this machine (scripts/install-deps.sh installs it)")
        return test(*args, **kwargs)
    return checked


# Stands in for nvcc: reports a release, fails on a source holding "#error", takes N seconds
# for a source holding a line "# compile-sleep N", "compiles" a shell script by installing it
# as the program, and anything else as C.
FAKE_NVCC = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "Cuda compilation tools, release 12.4, V12.4.99"; exit 0; fi
[ "$1" = "-o" ] || exit 99
out="$2"; shift 2
for f in "$@"; do
  if grep -q '^#error' "$f"; then echo "$f(1): error: stop here" >&2; exit 2; fi
done
pause=$(sed -n 's/^# compile-sleep //p' "$1")
[ -z "$pause" ] || sleep "$pause"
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


def start_service(tmp_path, args, nvcc, tmpdir, prefix=()):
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
    argv = [*prefix, PYTHON, SERVICE, "--port", "0", "--nvcc",
            str(nvcc) if nvcc is not None else str(tmp_path / "no-such-nvcc"), *args]
    with open(log, "wb") as log_file:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log_file,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(tmpdir)))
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
def service(tmp_path, *args, nvcc="fake", tmpdir=None):
    """Starts the service on a free port with its own TMPDIR; stops it with SIGTERM."""
    tmp_path = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    if tmpdir is None:
        tmpdir = tmp_path / "service-tmp"
        tmpdir.mkdir()
    svc = start_service(tmp_path, args, nvcc, tmpdir)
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


# ---- settings endpoints -------------------------------------------------------------------

def test_settings_endpoints(tmp_path):
    models = ["GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", "RTX 3070"]
    cases = [
        ("/api/v1/settings/functional/accelerators", 200, {"accelerators": models}),
        ("/api/v1/settings/cycle-accurate/accelerators?x=1", 200, {"accelerators": models}),
        ("/api/v1/settings/cuda/functional/version", 200, {"version": "12.4"}),
        ("/api/v1/settings/cuda/cycle-accurate/version", 200, {"version": "12.4"}),
        ("/api/v1/settings/Functional/accelerators", 404, None),
        ("/api/v1/settings/cuda/turbo/version", 404, None),
        ("/api/v1/settings", 404, None),
        ("/", 404, None),
    ]
    with service(tmp_path) as svc:
        for path, status, body in cases:
            got_status, text = get(svc, path)
            assert got_status == status, path
            if body is not None:
                assert json.loads(text) == body, path
            else:
                assert text.strip(), f"{path}: a refusal explains itself"
        log = svc.log_text()
    # One line per request, with its time and outcome.
    assert re.search(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z local-service: "
                     r"GET /api/v1/settings/cuda/turbo/version: 404 ", log, re.M)
    assert re.search(r"GET /api/v1/settings/functional/accelerators: 200$", log, re.M)


def test_min_cli_version_gives_426_to_older_clients(tmp_path):
    path = "/api/v1/settings/functional/accelerators"
    with service(tmp_path, "--min-cli-version", "1.3.0") as svc:
        for sent, status in [("1.2.0", 426), ("0.9.9", 426), (None, 426), ("junk", 426),
                             ("1.3.0", 200), ("1.10.0", 200), ("2.0.0", 200)]:
            got, text = get(svc, path, {"X-Cli-Version": sent} if sent else {})
            assert got == status, sent
            if status == 426:
                assert "1.3.0" in text
        # The submission handshake is refused as well.
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            talk(svc.port, run_request(script("echo hi\n")))
        assert refused.value.status_code == 426


def test_without_nvcc_version_is_refused_and_runs_end_in_error(tmp_path):
    with service(tmp_path, nvcc=None) as svc:
        status, text = get(svc, "/api/v1/settings/cuda/functional/version")
        assert status == 503 and "nvcc" in text
        msgs = talk(svc.port, run_request(script("echo hi\n")))
        assert msgs[-1]["status"] == "error"
        assert "nvcc" in msgs[-1]["output"]
        assert svc.leftovers() == []


def test_listens_on_loopback_only(tmp_path):
    with service(tmp_path) as svc:
        port = f"{svc.port:04X}"
        listening = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for row in f.readlines()[1:]:
                    local, state = row.split()[1], row.split()[3]
                    if state == "0A" and local.endswith(":" + port):
                        listening.append(local.split(":")[0])
        assert listening == ["0100007F"]


# ---- the submission WebSocket -------------------------------------------------------------

def test_whole_run_streams_output_apart_and_forwards_stdin(tmp_path):
    body = ('printf "ready> "\n'
            'read line\n'
            'echo "got [$line]"\n'
            'echo "to stderr" >&2\n'
            'read second\n'
            'echo "got [$second]"\n'
            'echo "cwd=$(pwd)"; ls -A | cat\n'
            'stat -c "mode=%a" .\n'
            "printf 'raw\\r\\nbytes\\n'\n"
            'exit 3\n')
    with service(tmp_path) as svc:
        # The lines go out only after the prompt arrived, so output must stream.
        msgs = talk(svc.port, run_request(script(body) + [("util.h", "int x;\n")]),
                    lines=["hello <world> & \"you\"", ""], wait_for="ready> ")
        sid = msgs[0]["submissionId"]
        assert uuid.UUID(sid).version == 4
        assert msgs[0]["status"] == "running"
        assert all(m["submissionId"] == sid for m in msgs)
        assert all(m["status"] == "running" for m in msgs[:-1])
        out, err = streams(msgs)
        # The terminal passes the bytes unchanged: no CR added, none taken away.
        assert out == ('ready> got [hello <world> & "you"]\ngot []\ncwd=/submission/src\n'
                       'prog.cu\nutil.h\nmode=700\nraw\r\nbytes\n')
        assert err == "to stderr\n"
        assert msgs[-1]["status"] == "failed"
        assert "code 3" in msgs[-1]["output"]
        assert svc.leftovers() == []

        second = talk(svc.port, run_request(script("echo ok\n")))
        assert second[-1]["status"] == "completed"
        assert second[0]["submissionId"] != sid
        log = svc.log_text()
    assert f'run {sid}: request: mode functional, GPU "GTX TITAN X", 2 file(s), ' in log
    assert re.search(rf"run {sid}: nvcc: \d+\.\d\d s, nvcc exited with code 0$", log, re.M)
    assert re.search(rf"run {sid}: program: \d+\.\d\d s, program exited with code 3$", log, re.M)
    assert f"run {sid}: final status failed (program exited with code 3)" in log


def test_each_run_says_what_the_service_does_not_simulate(tmp_path):
    with service(tmp_path) as svc:
        msgs = talk(svc.port, run_request(script("echo ok\n"), mode="cycle-accurate",
                                          gpu="TITAN V"))
        assert msgs[-1]["status"] == "completed"
        if svc.has_gpu():
            assert notes(msgs) == []
        else:
            assert "CUDA device" in svc.log_text()
            # One line, first of all the run's output.
            first = next(m for m in msgs if m["type"])
            assert notes(msgs) == [first["output"]]
            assert first["output"].count("\n") == 1
            for words in ("natively", "not simulated", "kernels cannot run",
                          "CUDA driver version is insufficient for CUDA runtime version"):
                assert words in first["output"]


@pytest.mark.parametrize("name", ["../escape.cu", "../../escape.cu", "a/b.cu", "a\\b.cu", "",
                                  "..", "x\0.cu", "/tmp/abs.cu"])
def test_refused_file_names(tmp_path, name):
    with service(tmp_path) as svc:
        msgs = talk(svc.port, run_request(script("touch escaped\n") + [(name, "x")]))
        assert msgs[0]["status"] == "running" and uuid.UUID(msgs[0]["submissionId"])
        assert msgs[-1]["status"] == "error"
        assert "refused file name" in msgs[-1]["output"]
        assert svc.leftovers() == []
        assert not (svc.tmpdir / "escape.cu").exists()
        assert not (svc.tmpdir.parent / "escape.cu").exists()


@pytest.mark.parametrize("request_text, words", [
    ("not json", "not valid JSON"),
    (json.dumps({"action": "stdin", "submission": {}}), "action"),
    (run_request([("a.cu", "x"), ("a.cu", "y")]), "unique"),
    (run_request([("notes.txt", "x")]), ".cu"),
    (run_request([("a.cu", "x")], gpu="GTX 480"), "GPU model"),
    (run_request([("a.cu", "x")], mode="fast"), "mode"),
])
def test_bad_requests_end_in_error(tmp_path, request_text, words):
    with service(tmp_path) as svc:
        msgs = talk(svc.port, request_text)
        assert [m["status"] for m in msgs] == ["running", "error"]
        assert words in msgs[-1]["output"]


def test_compile_error_goes_out_as_stderr(tmp_path):
    with service(tmp_path) as svc:
        msgs = talk(svc.port, run_request([("main.cu", "#error nope\n")]))
        out, err = streams(msgs)
        assert out == "" and "error: stop here" in err
        assert msgs[-1]["status"] == "compile_error"
        assert "code 2" in msgs[-1]["output"]


def test_dropped_connection_stops_the_program_and_cleans_up(tmp_path):
    sleep, running = marked_sleep()

    async def drop(port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/api/v1/ws/submit") as ws:
            await ws.send(run_request(script(f"echo started\n{sleep}\n")))
            while (json.loads(await ws.recv()))["type"] != "stdout":
                pass

    with service(tmp_path) as svc:
        asyncio.run(asyncio.wait_for(drop(svc.port), 30))
        assert wait_until(lambda: not running())
        assert wait_until(lambda: svc.leftovers() == [])
        assert "the client left; program stopped" in svc.log_text()


def test_sigterm_stops_a_busy_service_cleanly(tmp_path):
    sleep, running = marked_sleep()

    async def start_run(port):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/api/v1/ws/submit")
        await ws.send(run_request(script(f"echo started\n{sleep}\n")))
        while (json.loads(await ws.recv()))["type"] != "stdout":
            pass
        return ws

    with service(tmp_path) as svc:
        loop = asyncio.new_event_loop()
        try:
            ws = loop.run_until_complete(asyncio.wait_for(start_run(svc.port), 30))
            assert wait_until(running)
            svc.proc.send_signal(signal.SIGTERM)
            assert svc.proc.wait(timeout=20) == 0
            loop.run_until_complete(asyncio.wait_for(ws.close(), 10))
        finally:
            loop.close()
        assert not running()
        assert svc.leftovers() == []


# ---- the examples, compiled with the real nvcc ----------------------------------------------

@needs_nvcc
def test_hello_example_compiles_and_runs(tmp_path):
    with open(os.path.join(EXAMPLES, "hello.cu")) as f:
        source = f.read()
    with service(tmp_path, nvcc=NVCC) as svc:
        msgs = talk(svc.port, run_request([("hello.cu", source)]), lines=["hi there"],
                    timeout=300)
        out, err = streams(msgs)
        assert msgs[-1]["status"] == "completed", msgs[-1]
        assert out.startswith("Hello from the host!\n")
        # Either devices are listed or the runtime says why there are none.
        assert "CUDA devices:" in out or "No CUDA device available:" in out
        assert out.endswith("Type a line: You typed: hi there\n")
        assert err == "This line goes to standard error.\n"
        assert svc.leftovers() == []


@needs_nvcc
def test_real_compile_error(tmp_path):
    with service(tmp_path, nvcc=NVCC) as svc:
        msgs = talk(svc.port, run_request([("broken.cu", "int main() { return undeclared; }\n")]),
                    timeout=300)
        out, err = streams(msgs)
        assert msgs[-1]["status"] == "compile_error"
        assert "undeclared" in err and out == ""
