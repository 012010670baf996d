"""The local service's sandbox tried from inside: a probe program, compiled with the real
nvcc, tries what a hostile program would (a user namespace, writing outside its folder,
filling its disk or the root, tracing its parent, system calls a sandbox refuses, holding
processes) and what an ordinary one needs, and the compiler is stopped by each limit."""
import asyncio
import json
import os
import re

import pytest
import websockets

from conftest import program_independent
from local_service_harness import (HERE, NVCC, needs_nvcc, read_until, run_request, service,
                                   stdin_request, streams, talk, unprivileged_service)

pytestmark = program_independent()

SUBMIT = "/api/v1/ws/submit"


PROBE = os.path.join(HERE, "fixtures", "sandbox_probe.cu")


def probe_request():
    with open(PROBE) as f:
        return run_request([("sandbox_probe.cu", f.read())])


@needs_nvcc
@pytest.mark.parametrize("owner", ["test-user", "nobody"])
def test_probe_cannot_make_a_user_namespace(tmp_path, owner):
    with (service(tmp_path, nvcc=NVCC) if owner == "test-user"
          else unprivileged_service(nvcc=NVCC)) as svc:
        msgs = talk(svc.port, probe_request(), lines=["userns"], timeout=300)
        out, _ = streams(msgs)
        assert out.startswith("userns: refused: "), out
        assert msgs[-1]["status"] == "completed"


OUTSIDE_WRITES = ("/submission/../probe-outside: Read-only file system\n"
                  "/usr/probe-outside: Read-only file system\n"
                  "/etc/probe-outside: Read-only file system\n"
                  "/dev/probe-outside: Read-only file system\n"
                  "/submission/probe-inside: ok\n"
                  "/tmp/probe-inside: ok\n"
                  "/dev/shm/probe-inside: ok\n")
REFUSED_CALLS = ("process_vm_writev", "kexec_load", "init_module", "finit_module",
                 "delete_module", "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key",
                 "request_key", "mount", "umount2", "pivot_root", "unshare", "setns", "clone",
                 "clone3", "acct", "swapon", "swapoff", "reboot", "settimeofday",
                 "clock_settime", "personality", "io_uring_setup")
# clone3 is not there at all, so that the C library falls back to clone, whose flags the filter
# sees; every other call is refused.
REFUSALS = "".join(f"{name}: {'ENOSYS' if name == 'clone3' else 'EPERM'}\n"
                   for name in REFUSED_CALLS)


@needs_nvcc
@pytest.mark.parametrize("owner", ["test-user", "nobody"])
@pytest.mark.parametrize("command, args, out, status", [
    ("writes", (), OUTSIDE_WRITES, "completed"),
    # The root holds no memory file system of its own to fill: nothing is written at all.
    ("disk 100 /", ("--disk-limit", "64"), "disk: wrote 0 MiB, then Read-only file system\n",
     "failed"),
    ("trace", (), "ptrace: Operation not permitted\nprocess_vm_readv: Operation not permitted\n"
     "mem: Permission denied\n", "completed"),
    ("calls", (), REFUSALS, "completed"),
    ("works", (), "works: thread fork exec mmap signal prctl\n", "completed"),
], ids=["writes", "root-disk", "trace", "calls", "works"])
def test_probe_meets_the_walls_of_its_sandbox(tmp_path, owner, command, args, out, status):
    with (service(tmp_path, *args, nvcc=NVCC) if owner == "test-user"
          else unprivileged_service(*args, nvcc=NVCC)) as svc:
        msgs = talk(svc.port, probe_request(), lines=[command], timeout=300)
        assert streams(msgs) == (out, "")
        assert msgs[-1]["status"] == status, msgs[-1]
        assert svc.leftovers() == []


@needs_nvcc
def test_probe_that_fills_its_disk_limit_fails_and_is_told_why(tmp_path):
    with service(tmp_path, "--disk-limit", "16", "--file-size-limit", "4", nvcc=NVCC) as svc:
        msgs = talk(svc.port, probe_request(), lines=["disk 64"], timeout=300)
        out, _ = streams(msgs)
        # The sources and the program take some of the 16 MiB.
        assert re.fullmatch(r"disk: wrote 1[0-5] MiB, then .+\n", out), out
        assert msgs[-1]["status"] == "failed"
        assert msgs[-1]["output"] == (
            "program exited with code 1; it filled its folder /submission, which holds at "
            "most 16 MiB (the disk limit, --disk-limit)\n")
        assert svc.leftovers() == []


@needs_nvcc
def test_probe_runs_at_once_each_start_processes_while_the_other_holds_many(tmp_path):
    """Each run has a process limit of its own: under root, a user ID of its own (the limit
    counts per user); one run holding most of its limit takes nothing from another."""
    limit, hold = 16, 10  # bubblewrap's init, a shell and the probe count too

    async def both(port):
        uri = f"ws://127.0.0.1:{port}{SUBMIT}"
        async with websockets.connect(uri) as first, websockets.connect(uri) as second:
            runs = [(first, []), (second, [])]
            for ws, _ in runs:
                await ws.send(probe_request())
            for ws, got in runs:
                got.append(json.loads(await ws.recv()))
                await ws.send(stdin_request(got[0]["submissionId"], f"hold {hold}"))
            # Both hold their processes at once...
            held = [await read_until(ws, f"holds {hold} processes\n", got) for ws, got in runs]
            # ...and then each starts one more.
            for ws, got in runs:
                await ws.send(stdin_request(got[0]["submissionId"], "go"))
            done = [await read_until(ws, "forked one more\n", got) for ws, got in runs]
            for ws, got in runs:
                await read_until(ws, "\0", got)
            return held, done, [got for _, got in runs]

    with service(tmp_path, "--process-limit", str(limit), nvcc=NVCC) as svc:
        held, done, runs = asyncio.run(asyncio.wait_for(both(svc.port), 300))
        uids = []
        for out in held:
            match = re.fullmatch(rf"uid (\d+) holds {hold} processes\n", out)
            assert match, out
            uids.append(int(match.group(1)))
        assert done == [f"uid {uid} holds {hold} processes\nuid {uid} forked one more\n"
                        for uid in uids]
        assert [got[-1]["status"] for got in runs] == ["completed", "completed"]
        if os.geteuid() == 0:
            # Two user IDs of the service's range, neither root's nor nobody's.
            assert uids[0] != uids[1]
            assert all(uid not in (0, 65534) for uid in uids)
        assert svc.leftovers() == []


@needs_nvcc
@pytest.mark.parametrize("args, words", [
    (("--process-limit", "3"), "it may have at most 3 processes at once (--process-limit)"),
    (("--compile-memory-limit", "64"),
     "ran out of memory: each compiler process may use at most 64 MiB (--compile-memory-limit)"),
    (("--disk-limit", "2"), "at most 2 MiB each (the disk limit, --disk-limit)"),
], ids=["processes", "memory", "disk"])
def test_probe_compile_stopped_by_a_limit_names_the_limit(tmp_path, args, words):
    with service(tmp_path, *args, nvcc=NVCC) as svc:
        msgs = talk(svc.port, probe_request(), timeout=300)
        assert msgs[-1]["status"] == "compile_error"
        final = msgs[-1]["output"]
        assert final.startswith("compilation failed: nvcc exited with code ") and words in final, final
        assert final.count("\n") == 1
