"""The local service (tools/local-service): its settings endpoints and submission WebSocket,
first through an independent python3-websockets client, then through the real CLI.

Most runs use a stand-in nvcc that "compiles" a shell script, so they are fast and need no
CUDA toolkit; a few runs compile the examples with the real nvcc when the machine has one.
"""
import asyncio
import contextlib
import json
import os
import pathlib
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

from conftest import ZENTAVO_BIN, run_zentavo

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVICE = os.path.join(ROOT, "tools", "local-service", "local_service.py")
EXAMPLES = os.path.join(ROOT, "examples")
PYTHON = "/usr/bin/python3"
FINAL = {"completed", "failed", "compile_error", "timeout", "error"}


def real_nvcc():
    found = shutil.which("nvcc")
    if found:
        return found
    return "/usr/local/cuda/bin/nvcc" if os.access("/usr/local/cuda/bin/nvcc", os.X_OK) else None


NVCC = real_nvcc()
needs_nvcc = pytest.mark.skipif(NVCC is None, reason="no nvcc on this machine")

# Stands in for nvcc: reports a release, fails on a source holding "#error", and otherwise
# "compiles" by installing the first source, a shell script, as the program.
FAKE_NVCC = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "Cuda compilation tools, release 12.4, V12.4.99"; exit 0; fi
[ "$1" = "-o" ] || exit 99
out="$2"; shift 2
for f in "$@"; do
  if grep -q '^#error' "$f"; then echo "$f(1): error: stop here" >&2; exit 2; fi
done
cp "$1" "$out" && chmod 700 "$out"
"""


class Service:
    def __init__(self, proc, port, tmpdir, log):
        self.proc, self.port, self.tmpdir, self.log = proc, port, tmpdir, log

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def leftovers(self):
        return os.listdir(self.tmpdir)


@contextlib.contextmanager
def service(tmp_path, *args, nvcc="fake"):
    """Starts the service on a free port with its own TMPDIR; stops it with SIGTERM."""
    tmp_path = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    if nvcc == "fake":
        nvcc = str(tmp_path / "fake-nvcc")
        with open(nvcc, "w") as out:
            out.write(FAKE_NVCC)
        os.chmod(nvcc, 0o755)
    tmpdir = tmp_path / "service-tmp"
    tmpdir.mkdir()
    log = open(tmp_path / "service.log", "wb")
    argv = [PYTHON, SERVICE, "--port", "0", *args]
    if nvcc is not None:
        argv += ["--nvcc", nvcc]
    else:
        argv += ["--nvcc", str(tmp_path / "no-such-nvcc")]
    env = dict(os.environ, TMPDIR=str(tmpdir))
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL,
                            env=env)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        assert ready, "the service printed no first line within 30 s"
        first = proc.stdout.readline().decode()
        assert first.startswith("listening on 127.0.0.1:"), first
        yield Service(proc, int(first.rsplit(":", 1)[1]), tmpdir, tmp_path / "service.log")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail("the service did not stop within 15 s of SIGTERM")
        log.close()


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


def streams(msgs):
    out = "".join(m["output"] for m in msgs[:-1] if m["type"] == "stdout")
    err = "".join(m["output"] for m in msgs[:-1] if m["type"] == "stderr")
    return out, err


def script(body):
    return [("prog.cu", "#!/bin/sh\n" + body)]


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie awaiting its reaper no longer runs.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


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
            'echo "cwd=$(pwd)"; ls -A\n'
            'stat -c "mode=%a" .\n'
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
        lines = out.split("\n")
        assert lines[0] == 'ready> got [hello <world> & "you"]'
        assert lines[1] == "got []"
        cwd = lines[2][len("cwd="):]
        assert cwd.startswith(str(svc.tmpdir)), "the program runs inside the private folder"
        assert sorted(lines[3:5]) == ["prog.cu", "util.h"]
        assert lines[5] == "mode=700"
        assert err == "to stderr\n"
        assert msgs[-1]["status"] == "failed"
        assert "code 3" in msgs[-1]["output"]
        assert not os.path.exists(cwd)
        assert svc.leftovers() == []

        second = talk(svc.port, run_request(script("echo ok\n")))
        assert second[-1]["status"] == "completed"
        assert second[0]["submissionId"] != sid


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


def test_limits_stop_the_program(tmp_path):
    cases = [  # (program, final status, words in the final output)
        ("echo $$\nsleep 60\n", "timeout", "time limit of 1 s"),
        ("yes 0123456789\n", "failed", "output limit of 5000 bytes"),
        ("kill -SEGV $$\n", "failed", "SIGSEGV"),
    ]
    with service(tmp_path, "--time-limit", "1", "--output-limit", "5000") as svc:
        for body, status, words in cases:
            start = time.monotonic()
            msgs = talk(svc.port, run_request(script(body)), timeout=30)
            assert msgs[-1]["status"] == status, body
            assert words in msgs[-1]["output"], body
            assert time.monotonic() - start < 15, body
            out, _ = streams(msgs)
            assert len(out.encode()) <= 5000
            if status == "timeout":
                assert wait_until(lambda: not pid_alive(int(out)))
        assert svc.leftovers() == []


def test_background_child_neither_holds_the_run_nor_outlives_it(tmp_path):
    with service(tmp_path, "--time-limit", "20") as svc:
        start = time.monotonic()
        msgs = talk(svc.port, run_request(script("sleep 300 &\necho $!\n")))
        assert msgs[-1]["status"] == "completed"
        assert time.monotonic() - start < 10
        pid = int(streams(msgs)[0])
        assert wait_until(lambda: not pid_alive(pid))


def test_dropped_connection_stops_the_program_and_cleans_up(tmp_path):
    async def drop(port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/api/v1/ws/submit") as ws:
            await ws.send(run_request(script("echo $$\nsleep 300\n")))
            while True:
                msg = json.loads(await ws.recv())
                if msg["type"] == "stdout":
                    return int(msg["output"])

    with service(tmp_path, "--time-limit", "120") as svc:
        pid = asyncio.run(asyncio.wait_for(drop(svc.port), 30))
        assert wait_until(lambda: not pid_alive(pid))
        assert wait_until(lambda: svc.leftovers() == [])


def test_sigterm_stops_a_busy_service_cleanly(tmp_path):
    async def start_run(port):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/api/v1/ws/submit")
        await ws.send(run_request(script("echo $$\nsleep 300\n")))
        while True:
            msg = json.loads(await ws.recv())
            if msg["type"] == "stdout":
                return ws, int(msg["output"])

    with service(tmp_path, "--time-limit", "120") as svc:
        loop = asyncio.new_event_loop()
        try:
            ws, pid = loop.run_until_complete(asyncio.wait_for(start_run(svc.port), 30))
            svc.proc.send_signal(signal.SIGTERM)
            assert svc.proc.wait(timeout=15) == 0
            loop.run_until_complete(asyncio.wait_for(ws.close(), 10))
        finally:
            loop.close()
        assert not pid_alive(pid)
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


# ---- through the real client --------------------------------------------------------------

def client(svc, *args, input=None):
    return run_zentavo(*args, input=input, timeout=300,
                       extra_env={"ZENTAVO_SERVICE_URL": f"127.0.0.1:{svc.port}"})


def skip_unless_implemented(result):
    text = result.stdout + result.stderr
    if b"not implemented yet" in text:
        pytest.skip("this command of the client is not implemented yet")


OUT_OF_DATE = b"your CLI is out of date. Run `zentavo upgrade` to update\n"


@pytest.mark.parametrize("args, expect_out, expect_err", [
    (("list-gpus",), b"Available GPUs:\n  - GTX TITAN X\n  - TITAN V\n  - GV100\n  - QV100\n"
                     b"  - RTX 2060 Super\n  - RTX 3070\n", b""),
    (("cuda-version", "--mode", "cycle-accurate"), b"CUDA version: 12.4\n", b""),
])
def test_client_catalogue_queries(tmp_path, args, expect_out, expect_err):
    with service(tmp_path) as svc:
        result = client(svc, *args)
        skip_unless_implemented(result)
        assert (result.stdout, result.stderr, result.returncode) == (expect_out, expect_err, 0)


@pytest.mark.parametrize("args, expect_err", [
    (("list-gpus",), b"Error fetching GPU list: " + OUT_OF_DATE),
    (("cuda-version", "--mode", "functional"), b"Error: " + OUT_OF_DATE),
])
def test_client_told_to_upgrade(tmp_path, args, expect_err):
    with service(tmp_path, "--min-cli-version", "99.0.0") as svc:
        result = client(svc, *args)
        skip_unless_implemented(result)
        assert (result.stdout, result.stderr, result.returncode) == (b"", expect_err, 1)


def test_client_cuda_version_without_nvcc(tmp_path):
    with service(tmp_path, nvcc=None) as svc:
        result = client(svc, "cuda-version", "--mode", "functional")
        skip_unless_implemented(result)
        assert result.stderr.startswith(b"Error: unexpected status 503: no CUDA toolkit: ")
        assert result.stdout == b"" and result.returncode == 1


def test_client_run_keeps_streams_apart_and_forwards_stdin(tmp_path):
    prog = tmp_path / "prog.cu"
    prog.write_text('#!/bin/sh\nread a\necho "out $a"\necho "err $a" >&2\nread b\necho "out $b"\n'
                    'exit 4\n')
    with service(tmp_path) as svc:
        result = client(svc, "run", str(prog), input=b"first\nsecond\n")
        skip_unless_implemented(result)
        assert result.stdout == b"out first\nout second\n"
        assert result.stderr == b"err first\nprogram exited with code 4\n"
        assert result.returncode == 1  # the program failed, so the run did


def test_client_run_time_limit(tmp_path):
    prog = tmp_path / "prog.cu"
    prog.write_text("#!/bin/sh\necho before\nsleep 60\n")
    with service(tmp_path, "--time-limit", "1") as svc:
        result = client(svc, "run", str(prog))
        skip_unless_implemented(result)
        assert result.stdout == b"before\n"
        assert result.stderr == b"time limit of 1 s exceeded; program stopped\n"


@needs_nvcc
def test_client_runs_the_folder_example(tmp_path):
    with service(tmp_path, nvcc=NVCC) as svc:
        result = client(svc, "run", os.path.join(EXAMPLES, "vector-add"))
        skip_unless_implemented(result)
        assert result.stdout.endswith(b"sum[999] = 2997, all 1000 sums correct\n"), result.stdout
        assert result.stderr == b""
        assert svc.leftovers() == []


def session_members(sid):
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                members.append(int(entry))
    return members


@needs_nvcc
def test_demo_script_runs_the_example_and_stops_the_service(tmp_path):
    env = dict(os.environ, ZENTAVO_BIN=os.path.abspath(ZENTAVO_BIN), TMPDIR=str(tmp_path),
               NO_COLOR="1")
    env.pop("ZENTAVO_SERVICE_URL", None)
    proc = subprocess.Popen(["bash", os.path.join(ROOT, "tools", "local-service", "demo.sh")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if b"not implemented yet" in out + err:
        pytest.skip("a command of the client is not implemented yet")
    assert proc.returncode == 0, err
    assert b"Type a line: You typed: hello from stdin\n" in out
    assert b"Available GPUs:\n  - GTX TITAN X\n" in out
    assert re.search(rb"CUDA version: \d+\.\d+\n", out)
    assert b"This line goes to standard error.\n" in err
    assert wait_until(lambda: session_members(proc.pid) == [])
    assert os.listdir(tmp_path) == []
