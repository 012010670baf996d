"""The real client against the local service: the catalogue queries, runs with their exit
status, a prompt on the program's terminal, the time limits, and the README's demo."""
import concurrent.futures
import os
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import ZENTAVO_BIN, linux_only, run_zentavo
from local_service_harness import (EXAMPLES, NOTE, NVCC, ROOT, needs_nvcc, service,
                                   unprivileged_service, wait_until)


def client(svc, *args, input=None, timeout=300):
    return run_zentavo(*args, input=input, timeout=timeout,
                       extra_env={"ZENTAVO_SERVICE_URL": f"127.0.0.1:{svc.port}"})


def without_notes(stderr):
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(NOTE.encode()))


OUT_OF_DATE = b"your CLI is out of date. Run `zentavo upgrade` to update\n"


@pytest.mark.parametrize("args, expect_out", [
    (("list-gpus",), b"Available GPUs:\n  - GTX TITAN X\n  - TITAN V\n  - GV100\n  - QV100\n"
                     b"  - RTX 2060 Super\n  - RTX 3070\n"),
    (("cuda-version", "--mode", "cycle-accurate"), b"CUDA version: 12.4\n"),
])
def test_client_catalogue_queries(tmp_path, args, expect_out):
    with service(tmp_path) as svc:
        result = client(svc, *args)
        assert (result.stdout, result.stderr, result.returncode) == (expect_out, b"", 0)


@pytest.mark.parametrize("args, expect_err", [
    (("list-gpus",), b"Error fetching GPU list: " + OUT_OF_DATE),
    (("cuda-version", "--mode", "functional"), b"Error: " + OUT_OF_DATE),
])
def test_client_told_to_upgrade(tmp_path, args, expect_err):
    with service(tmp_path, "--min-cli-version", "99.0.0") as svc:
        result = client(svc, *args)
        assert (result.stdout, result.stderr, result.returncode) == (b"", expect_err, 3)


def test_client_cuda_version_without_nvcc(tmp_path):
    with service(tmp_path, nvcc=None) as svc:
        result = client(svc, "cuda-version", "--mode", "functional")
        assert result.stderr.startswith(b"Error: unexpected status 503: no CUDA toolkit: ")
        assert result.stdout == b"" and result.returncode == 3


@pytest.mark.parametrize("body, status, stdout, stderr, code", [
    ('read a\necho "out $a"\necho "err $a" >&2\nread b\necho "out $b"\n',
     "completed", b"out first\nout second\n", b"err first\n", 0),
    ('read a\necho "out $a"\necho "err $a" >&2\nexit 4\n',
     "failed", b"out first\n", b"err first\nprogram exited with code 4\n"
     b'run ended with status "failed"\n', 1),
    ("#error broken\n", "compile_error", b"", b"./prog.cu(1): error: stop here\n"
     b"compilation failed: nvcc exited with code 2\n" b'run ended with status "compile_error"\n', 1),
], ids=["completed", "failed", "compile_error"])
def test_client_run_streams_and_exit_status(tmp_path, body, status, stdout, stderr, code):
    prog = tmp_path / "prog.cu"
    prog.write_text(body if body.startswith("#error") else "#!/bin/sh\n" + body)
    with service(tmp_path) as svc:
        result = client(svc, "run", str(prog), input=b"first\nsecond\n")
        assert result.stdout == stdout
        assert without_notes(result.stderr) == stderr
        assert result.returncode == code
        assert f"final status {status} " in svc.log_text()


def test_client_shows_a_prompt_before_any_input(tmp_path):
    """A C program that prompts without a line end and then reads: the prompt reaches the
    client's output while the program waits, before anything is typed."""
    prog = tmp_path / "prompt.cu"
    prog.write_text('#include <stdio.h>\n'
                    'int main(void) {\n'
                    '  int n = 0;\n'
                    '  printf("Enter a number: ");\n'
                    '  if (scanf("%d", &n) != 1) return 2;\n'
                    '  printf("twice %d\\n", 2 * n);\n'
                    '  return 0;\n'
                    '}\n')
    with service(tmp_path) as svc:
        proc = subprocess.Popen([ZENTAVO_BIN, "run", str(prog)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                     "ZENTAVO_SERVICE_URL": f"127.0.0.1:{svc.port}"})
        try:
            seen = b""
            deadline = time.monotonic() + 120
            while b"Enter a number: " not in seen:
                left = max(0, deadline - time.monotonic())
                ready, _, _ = select.select([proc.stdout], [], [], left)
                assert ready, f"no prompt before any input; saw {seen!r}"
                chunk = os.read(proc.stdout.fileno(), 4096)
                assert chunk, f"output ended without a prompt; saw {seen!r}"
                seen += chunk
            out, err = proc.communicate(b"21\n", timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert seen + out == b"Enter a number: twice 42\n", err
        assert without_notes(err) == b""
        assert proc.returncode == 0


@pytest.mark.parametrize("limits, body, message", [
    (("--wall-time-limit", "1"), "sleep 60\n", b"wall-clock limit of 1 s exceeded"),
    # A busy machine may take long for one CPU second; the wall clock waits for it.
    (("--time-limit", "1", "--wall-time-limit", "120"), "while :; do :; done\n",
     b"CPU time limit of 1 s exceeded"),
], ids=["wall-clock", "cpu"])
def test_client_run_time_limits(tmp_path, limits, body, message):
    prog = tmp_path / "prog.cu"
    prog.write_text("#!/bin/sh\necho before\n" + body)
    with service(tmp_path, *limits) as svc:
        result = client(svc, "run", str(prog))
        assert result.stdout == b"before\n"
        assert without_notes(result.stderr) == (message + b"; program stopped\n"
                                                b'run ended with status "timeout"\n')
        assert result.returncode == 1
        assert "final status timeout " in svc.log_text()


@needs_nvcc
def test_client_runs_the_folder_example(tmp_path):
    with service(tmp_path, nvcc=NVCC) as svc:
        result = client(svc, "run", os.path.join(EXAMPLES, "vector-add"))
        assert result.stdout.endswith(b"sum[999] = 2997, all 1000 sums correct\n"), result.stdout
        assert without_notes(result.stderr) == b""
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
    assert proc.returncode == 0, err
    assert b"Type a line: You typed: hello from stdin\n" in out
    assert b"Available GPUs:\n  - GTX TITAN X\n" in out
    assert re.search(rb"CUDA version: \d+\.\d+\n", out)
    assert b"This line goes to standard error.\n" in err
    # The kernel runs in the simulator: no GPU and no nvcc needed.
    assert b"device 0: GTX TITAN X, compute capability 5.2, 12288 MiB\n" in out
    assert b"Squares from the GPU: 0 1 4 9 16 25 36 49\n" in out
    assert err.startswith(b"local service: kernels run in a functional simulation on the CPU "
                          b"with the properties of the GTX TITAN X and no timing model\n"), err
    assert wait_until(lambda: session_members(proc.pid) == [])
    assert os.listdir(tmp_path) == []


# How many clients run the example at once in the load rows, and the compile slots (default
# twice the processors); by hand, e.g. 50:
#   ZENTAVO_LOAD_CLIENTS=50 pytest -s test_local_service_client.py -k many_clients
LOAD_CLIENTS = int(os.environ.get("ZENTAVO_LOAD_CLIENTS", "16"))
LOAD_SLOTS = int(os.environ.get("ZENTAVO_LOAD_SLOTS", "0")) or 2 * len(os.sched_getaffinity(0))


@linux_only("many Windows clients at once under Wine measure Wine rather than the service")
@needs_nvcc
@pytest.mark.parametrize("owner", ["test-user", "nobody"])
def test_many_clients_at_once_all_complete(tmp_path, owner):
    """LOAD_CLIENTS clients run the example at once, each with a line of input: every run
    completes with its whole output. The service runs as the tests' user (root in CI: each run
    has a user ID of its own) or as an ordinary user (each run a user namespace of its own).
    Compiles beyond the slots wait their turn; twice the processors is quickest for nvcc,
    which waits on files as much as it computes."""
    slots = LOAD_SLOTS
    args = ("--compile-slots", str(slots))
    with (service(tmp_path, *args, nvcc=NVCC) if owner == "test-user"
          else unprivileged_service(*args, nvcc=NVCC)) as svc:
        hello = os.path.join(EXAMPLES, "hello.cu")
        start = time.monotonic()

        def one(i):
            return client(svc, "run", hello, input=f"line {i}\n".encode(),
                          timeout=60 + 10 * LOAD_CLIENTS)
        with concurrent.futures.ThreadPoolExecutor(LOAD_CLIENTS) as pool:
            results = list(pool.map(one, range(LOAD_CLIENTS)))
        took = time.monotonic() - start
        waited = 0
        for i, result in enumerate(results):
            assert result.returncode == 0, (i, result.stdout, result.stderr)
            assert result.stdout.startswith(b"Hello from the host!\n"), (i, result.stdout)
            assert result.stdout.endswith(f"Type a line: You typed: line {i}\n".encode())
            assert without_notes(result.stderr) == b"This line goes to standard error.\n"
            waits = [line for line in result.stderr.splitlines()
                     if line.startswith(b"local service: waiting for a compile slot (")]
            assert len(waits) <= 1
            waited += len(waits)
        assert waited >= (LOAD_CLIENTS - slots) // 2
        log = svc.log_text()
        assert log.count("final status completed ") == LOAD_CLIENTS
        print(f"{LOAD_CLIENTS} clients at once, {slots} compile slots: {took:.1f} s")
        assert svc.leftovers() == []
