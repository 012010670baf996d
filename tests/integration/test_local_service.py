"""The local service (tools/local-service): its settings endpoints and submission WebSocket,
through an independent python3-websockets client. test_local_service_sandbox.py holds what
it does against hostile programs and clients, test_local_service_client.py runs the real CLI
against it.

Most runs use a stand-in nvcc that "compiles" a shell script (or a C file, with the machine's
C compiler), so they are fast and need no CUDA toolkit; a few compile the examples with the
real nvcc, which the set-up installs.
"""
import asyncio
import json
import os
import re
import signal
import uuid

import pytest
import websockets
import websockets.exceptions

from conftest import program_independent
from local_service_harness import (EXAMPLES, NVCC, get, marked_sleep, needs_nvcc, notes,
                                   run_request, script, service, streams, talk, wait_until)

pytestmark = program_independent()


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
