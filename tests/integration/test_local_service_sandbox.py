"""The local service against what an attacker would try: requests from web pages, programs
that escape into the background, look into other runs, exhaust memory, disk or processes,
write outside their folder, stop themselves, flood the input, or outlive a killed service.
test_local_service_probe.py tries the sandbox from inside with a program compiled by the real
nvcc."""
import asyncio
import json
import os
import pwd
import re
import socket
import time

import pytest
import websockets

from local_service_harness import (exchange, marked_sleep, notes, read_until, run_request, script,
                                   service, stdin_request, streams, talk, unprivileged_service,
                                   wait_until)

SUBMIT = "/api/v1/ws/submit"
SETTINGS = "/api/v1/settings/functional/accelerators"
UPGRADE = ("Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")


def raw_request(port, path, host, origin, upgrade):
    """Sends a request with exactly these headers; returns (status, body)."""
    head = f"GET {path} HTTP/1.1\r\n"
    if host is not None:
        head += f"Host: {host}\r\n"
    if origin is not None:
        head += f"Origin: {origin}\r\n"
    head += (UPGRADE if upgrade else "Connection: close\r\n") + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(head.encode())
        answer = b""
        # A refusal ends with the connection; an accepted handshake keeps it open.
        while not answer.startswith(b"HTTP/1.1 101 ") or b"\r\n\r\n" not in answer:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    status_line, _, rest = answer.partition(b"\r\n")
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2].decode()


@pytest.mark.parametrize("host, origin, refused", [
    ("127.0.0.1:{port}", None, None),
    ("localhost:{port}", "http://localhost:3000", None),
    ("[::1]:{port}", "http://127.0.0.1:{port}", None),
    ("LocalHost:{port}", "https://[::1]", None),
    ("127.0.0.1:{port}", "http://evil.example", "Origin"),
    ("127.0.0.1:{port}", "null", "Origin"),
    ("127.0.0.1:{port}", "http://127.0.0.1.evil.example:{port}", "Origin"),
    ("127.0.0.1:{port}", "http://localhost@evil.example", "Origin"),
    ("attacker.example", None, "Host"),
    ("attacker.example:{port}", None, "Host"),
    ("127.0.0.1:1", None, "Host"),
    ("127.0.0.1", None, "Host"),
    (None, None, "Host"),
], ids=["client", "loopback-origin", "ipv6-host", "name-case", "foreign-origin", "null-origin",
        "lookalike-origin", "userinfo-origin", "foreign-host", "rebound-host", "other-port",
        "no-port", "no-host"])
def test_requests_from_web_pages_are_refused(tmp_path, host, origin, refused):
    with service(tmp_path) as svc:
        fill = lambda text: text.format(port=svc.port) if text else text
        for path, upgrade, allowed in ((SETTINGS, False, 200), (SUBMIT, True, 101)):
            status, body = raw_request(svc.port, path, fill(host), fill(origin), upgrade)
            if refused is None:
                assert status == allowed, path
            else:
                assert status == 403, path
                assert body.startswith(f"refused: {refused} ") and body.count("\n") == 1, body
        log = svc.log_text()
    if refused:
        assert f"{SUBMIT}: 403 (refused: {refused} " in log


def test_a_program_escaping_into_the_background_is_gone_when_its_run_ends(tmp_path):
    first, first_running = marked_sleep()
    second, second_running = marked_sleep()
    body = (f"setsid sh -c '{first}' &\n"
            f"( nohup {second} > /dev/null 2>&1 & ) &\n"
            "sleep 0.2; echo started\n")
    with service(tmp_path) as svc:
        start = time.monotonic()
        msgs = talk(svc.port, run_request(script(body)))
        assert msgs[-1]["status"] == "completed"
        assert streams(msgs)[0] == "started\n"
        # Neither holds the run open...
        assert time.monotonic() - start < 30
        # ...nor outlives it.
        assert wait_until(lambda: not first_running() and not second_running())


def test_runs_cannot_see_or_touch_each_other(tmp_path):
    sleep, _ = marked_sleep()

    async def both(svc):
        uri = f"ws://127.0.0.1:{svc.port}{SUBMIT}"
        async with websockets.connect(uri) as other:
            await other.send(run_request(script(f"echo ready\n{sleep}\n")))
            while json.loads(await other.recv())["type"] != "stdout":
                pass
            [folder] = svc.leftovers()
            victim = svc.tmpdir / folder
            body = (f'[ -e "{victim}" ] && echo SEEN\n'
                    f'echo "int injected;" > "{victim}/src/extra.h" 2>/dev/null && echo WROTE\n'
                    "find / -name 'zentavo-run-*' 2>/dev/null | grep -q . && echo FOUND\n"
                    "ls /submission/src\n")
            msgs = await asyncio.to_thread(talk, svc.port, run_request(script(body)))
            return msgs, sorted(os.listdir(victim / "src"))

    with service(tmp_path) as svc:
        msgs, victim_files = asyncio.run(asyncio.wait_for(both(svc), 90))
        assert streams(msgs)[0] == "prog.cu\n"
        assert msgs[-1]["status"] == "completed"
        assert victim_files == ["prog.cu"]


def test_limits_and_walls_contain_a_program(tmp_path):
    cases = [  # (program, final status, words in its stderr or the final line)
        ('exec python3 -c "bytearray(512 << 20)"\n', "failed", "MemoryError"),
        ("exec head -c 20M /dev/zero > big\n", "failed", "file size limit of 8 MiB"),
        ("exec head -c 20M /dev/zero > /tmp/big\n", "failed", "file size limit of 8 MiB"),
        ("i=0; while [ $i -lt 40 ]; do sleep 30 & i=$((i+1)); done\n", "failed", "fork"),
        ("touch /usr/planted\n", "failed", "Read-only file system"),
        ('exec python3 -c "import socket; socket.create_connection((\'127.0.0.1\', {port}))"\n',
         "failed", "Error"),
    ]
    with service(tmp_path, "--memory-limit", "256", "--file-size-limit", "8",
                 "--process-limit", "12") as svc:
        for body, status, words in cases:
            msgs = talk(svc.port, run_request(script(body.format(port=svc.port))), timeout=60)
            assert msgs[-1]["status"] == status, body
            _, err = streams(msgs)
            assert words in err + msgs[-1]["output"], (body, err, msgs[-1]["output"])
        assert svc.leftovers() == []
        assert not os.path.exists("/usr/planted")


@pytest.mark.parametrize("path, allowed", [
    ("/probe-outside", False),
    ("/submission/../probe-outside", False),
    ("/usr/probe-outside", False),
    ("/dev/probe-outside", False),
    ("/submission/out/probe-inside", True),
    ("/tmp/probe-inside", True),
    ("/dev/shm/probe-inside", True),
], ids=["root", "above-its-folder", "system", "dev", "its-folder", "tmp", "shm"])
def test_a_compile_writes_only_into_its_folder_tmp_and_shm(tmp_path, path, allowed):
    with service(tmp_path) as svc:
        msgs = talk(svc.port, run_request(script(f"# compile-write {path}\necho ran\n")))
        if allowed:
            assert msgs[-1]["status"] == "completed" and streams(msgs) == ("ran\n", "")
        else:
            assert msgs[-1]["status"] == "compile_error"
            assert streams(msgs)[1].endswith(f"cannot create {path}: Read-only file system\n")
        assert svc.leftovers() == []


@pytest.mark.parametrize("body, out", [
    ("echo stopping; kill -STOP $$\n", "stopping\n"),
    # The sandbox's shell, which waits for the program to report how it ended.
    ("kill -STOP $PPID; echo stopped its parent\n", "stopped its parent\n"),
    ("sh -c 'kill -STOP $$' & wait; echo never\n", ""),
], ids=["itself", "its-parent", "its-child"])
@pytest.mark.parametrize("owner", ["test-user", "nobody"])
def test_a_program_that_stops_ends_at_the_wall_clock_limit(tmp_path, body, out, owner):
    args = ("--wall-time-limit", "2")
    with service(tmp_path, *args) if owner == "test-user" else unprivileged_service(*args) as svc:
        msgs = talk(svc.port, run_request(script(body)), timeout=60)
        assert streams(msgs) == (out, "")
        assert msgs[-1]["status"] == "timeout"
        assert msgs[-1]["output"] == "wall-clock limit of 2 s exceeded; program stopped\n"
        assert svc.leftovers() == []


THREADS_CPP = r"""#include <cstdio>
#include <thread>
int main() { int v = 0; std::thread t([&] { v = 42; }); t.join(); std::printf("%d\n", v); }
"""


def test_compilers_and_their_programs_work_under_the_system_call_filter(tmp_path):
    """What the service's compiles need (a host compiler, threads, processes) passes the
    filter; here g++, inside a program, builds and runs a program with a thread."""
    body = (f"cat > /tmp/t.cc <<'EOF'\n{THREADS_CPP}EOF\n"
            "g++ -pthread -o /tmp/t /tmp/t.cc && /tmp/t\n"
            "python3 -c 'import subprocess; subprocess.run([\"echo\", \"spawned\"])'\n")
    with service(tmp_path) as svc:
        msgs = talk(svc.port, run_request(script(body)), timeout=120)
        assert streams(msgs) == ("42\nspawned\n", "")
        assert msgs[-1]["status"] == "completed"


def test_killing_the_service_leaves_no_program_and_no_folder(tmp_path):
    doomed_sleeps = [marked_sleep(), marked_sleep()]
    live_sleep, live_running = marked_sleep()
    tmpdir = tmp_path / "shared-tmp"
    tmpdir.mkdir()

    async def start_run(port, body):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}{SUBMIT}")
        await ws.send(run_request(script(body)))
        while json.loads(await ws.recv())["type"] != "stdout":
            pass
        return ws

    def doomed_running():
        return any(running() for _, running in doomed_sleeps)

    with service(tmp_path, tmpdir=tmpdir) as doomed, service(tmp_path, tmpdir=tmpdir) as alive:
        loop = asyncio.new_event_loop()
        try:
            body = f"setsid {doomed_sleeps[0][0]} &\necho started\n{doomed_sleeps[1][0]}\n"
            loop.run_until_complete(asyncio.wait_for(start_run(doomed.port, body), 30))
            live_run = loop.run_until_complete(asyncio.wait_for(
                start_run(alive.port, f"echo started\n{live_sleep}\n"), 30))
            assert len(os.listdir(tmpdir)) == 2
            assert wait_until(lambda: all(running() for _, running in doomed_sleeps))
            assert wait_until(live_running)
            doomed.proc.kill()
            doomed.proc.wait(timeout=10)
            assert wait_until(lambda: not doomed_running())
            assert live_running()
            # The next service removes the folder the killed one left, and only that one.
            with service(tmp_path, tmpdir=tmpdir) as successor:
                assert len(os.listdir(tmpdir)) == 1
                assert "removed 1 run folder(s)" in successor.log_text()
            loop.run_until_complete(asyncio.wait_for(live_run.close(), 10))
        finally:
            loop.close()
    assert wait_until(lambda: not live_running())
    assert os.listdir(tmpdir) == []


def vm_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_flooded_input_slows_the_client_instead_of_filling_memory(tmp_path):
    sleep, running = marked_sleep()
    line = "x" * (1 << 20)
    count = 64

    async def flood(svc):
        # The service reads nothing more, the closing handshake included.
        async with websockets.connect(f"ws://127.0.0.1:{svc.port}{SUBMIT}",
                                      close_timeout=1) as ws:
            await ws.send(run_request(script(f"echo ready\n{sleep}\n")))
            while True:
                msg = json.loads(await ws.recv())
                if msg["type"] == "stdout":
                    break
            before = vm_rss(svc.proc.pid)
            sent = [0]

            async def send_all():
                for _ in range(count):
                    await ws.send(stdin_request(msg["submissionId"], line))
                    sent[0] += 1
            sender = asyncio.create_task(send_all())
            # Sending stops making progress once everything in between is full.
            last, still = -1, 0
            while still < 30 and not sender.done():
                await asyncio.sleep(0.1)
                still = still + 1 if sent[0] == last else 0
                last = sent[0]
            grown = vm_rss(svc.proc.pid) - before
            sender.cancel()
            return sent[0], grown

    with service(tmp_path, "--wall-time-limit", "120") as svc:
        sent, grown = asyncio.run(asyncio.wait_for(flood(svc), 90))
        assert sent < count
        assert grown < 32 << 20, f"the service grew by {grown >> 20} MiB"
    assert wait_until(lambda: not running())


@pytest.mark.parametrize("args, status, words", [
    ((), "error", "--no-sandbox"),
    (("--no-sandbox",), "completed", "started with --no-sandbox"),
], ids=["refused", "no-sandbox"])
def test_without_bubblewrap(tmp_path, args, status, words):
    with service(tmp_path, "--bwrap", str(tmp_path / "no-such-bwrap"), *args) as svc:
        msgs = talk(svc.port, run_request(script("echo ran\n")))
        assert msgs[-1]["status"] == status
        assert streams(msgs)[0] == ("ran\n" if status == "completed" else "")
        if status == "error":
            assert "bubblewrap" in msgs[-1]["output"] and words in msgs[-1]["output"]
            assert "cannot sandbox programs here" in svc.log_text()
        else:
            assert [n for n in notes(msgs) if words in n]
            assert "started with --no-sandbox" in svc.log_text()
        assert svc.leftovers() == []


def test_without_the_system_call_filter_runs_are_refused(tmp_path):
    hidden = tmp_path / "no-seccomp"
    hidden.mkdir()
    (hidden / "seccomp.py").write_text("raise ImportError('hidden by the test')\n")
    with service(tmp_path, env={"PYTHONPATH": str(hidden)}) as svc:
        msgs = talk(svc.port, run_request(script("echo ran\n")))
        assert streams(msgs)[0] == ""
        assert msgs[-1]["status"] == "error"
        assert msgs[-1]["output"] == (
            "this service cannot run programs safely: the sandbox's system-call filter needs "
            "Python's seccomp module (Debian package python3-seccomp), which is not "
            "installed. Install Debian's bubblewrap (0.8 or newer) and python3-seccomp packages "
            "or restart the service with --no-sandbox to run programs without a sandbox\n")
        assert "cannot sandbox programs here" in svc.log_text()
        assert svc.leftovers() == []


def test_service_of_an_unprivileged_user():
    """Started by an ordinary user, the service sandboxes in a user namespace, where the
    process limit counts the run's own processes only."""
    with unprivileged_service("--process-limit", "8") as svc:
        uid = pwd.getpwnam("nobody").pw_uid
        fork = "i=0; while [ $i -lt 20 ]; do sleep 30 & i=$((i+1)); done\n"
        for body, status in (("id -u\n", "completed"), (fork, "failed")):
            msgs = talk(svc.port, run_request(script(body)))
            assert msgs[-1]["status"] == status, body
            if status == "completed":
                assert streams(msgs)[0] == f"{uid}\n"
            else:
                assert "fork" in streams(msgs)[1]
        assert svc.leftovers() == []


# ---- the disk limit and the compile slots, with the stand-in compiler -----------------------

def folder_bytes(path):
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except OSError:
                pass
    return total


def test_what_a_run_writes_stays_off_the_host_disk(tmp_path):
    body = ("for n in 1 2 3 4 5 6; do head -c 3M /dev/zero > fill-$n || break; done\n"
            "du -sk . | cut -f1\n"
            "read line\n"
            "exit 1\n")

    async def run(svc):
        async with websockets.connect(f"ws://127.0.0.1:{svc.port}{SUBMIT}") as ws:
            await ws.send(run_request(script(body)))
            got = []
            await read_until(ws, "\n", got)
            # While the program waits, having filled its folder: nothing of it on the host.
            on_host = folder_bytes(svc.tmpdir)
            await ws.send(stdin_request(got[0]["submissionId"], "done"))
            await read_until(ws, "\0", got)
            return got, on_host

    with service(tmp_path, "--disk-limit", "8", "--file-size-limit", "4") as svc:
        msgs, on_host = asyncio.run(asyncio.wait_for(run(svc), 60))
        out, err = streams(msgs)
        assert 7 * 1024 <= int(out) <= 8 * 1024
        assert "No space left on device" in err
        assert on_host < 1 << 20, f"{on_host} bytes of the run on the host's disk"
        assert msgs[-1]["status"] == "failed"
        assert msgs[-1]["output"] == (
            "program exited with code 1; it filled its folder /submission, which holds at "
            "most 8 MiB (the disk limit, --disk-limit)\n")
        # A program that completes all the same is told in a line of its stderr.
        body = "for n in 1 2 3 4; do head -c 3M /dev/zero > fill-$n 2>/dev/null; done\necho done\n"
        msgs = talk(svc.port, run_request(script(body)))
        assert msgs[-1]["status"] == "completed" and streams(msgs) == ("done\n", "")
        assert notes(msgs)[-1] == ("local service: the program filled its folder /submission, "
                                   "which holds at most 8 MiB (the disk limit, --disk-limit)\n")
        # Files too large for the disk limit are refused before anything runs.
        msgs = talk(svc.port, run_request(script("echo ran\n") + [("big.h", "x" * (9 << 20))]))
        assert msgs[-1]["status"] == "error"
        assert "do not fit the disk limit of 8 MiB" in msgs[-1]["output"]
        assert svc.leftovers() == []


WAIT_NOTE = re.compile(r"local service: waiting for a compile slot \((\d+) ahead; "
                       r"at most 1 compile at once\)\n")


def test_compiles_beyond_the_slots_wait_their_turn_and_say_so(tmp_path):
    body = "# compile-sleep 1\necho ran {}\n"

    async def three(port):
        runs = [exchange(port, run_request(script(body.format(i)))) for i in range(3)]
        return await asyncio.gather(*runs)

    with service(tmp_path, "--compile-slots", "1") as svc:
        start = time.monotonic()
        results = asyncio.run(asyncio.wait_for(three(svc.port), 60))
        took = time.monotonic() - start
        ahead = []
        for i, msgs in enumerate(results):
            assert msgs[-1]["status"] == "completed"
            assert streams(msgs) == (f"ran {i}\n", "")
            waits = [n for n in notes(msgs) if "compile slot" in n]
            assert len(waits) <= 1 and all(WAIT_NOTE.fullmatch(n) for n in waits), waits
            ahead += [int(WAIT_NOTE.fullmatch(n).group(1)) for n in waits]
        # One at a time: the first compiles at once, the others wait in turn.
        assert sorted(ahead) == [0, 1]
        assert took >= 3
        assert svc.log_text().count("waiting for a compile slot") == 2


def test_a_client_that_leaves_while_waiting_gives_up_its_turn(tmp_path):
    async def go(port):
        uri = f"ws://127.0.0.1:{port}{SUBMIT}"
        first = asyncio.ensure_future(
            exchange(port, run_request(script("# compile-sleep 2\necho first\n"))))
        await asyncio.sleep(0.5)
        # Waits behind the first, then leaves.
        async with websockets.connect(uri) as ws:
            await ws.send(run_request(script("echo never\n")))
            got = []
            while not any("compile slot" in m["output"] for m in got):
                got.append(json.loads(await ws.recv()))
        third = await exchange(port, run_request(script("echo third\n")))
        return await first, third

    with service(tmp_path, "--compile-slots", "1") as svc:
        first, third = asyncio.run(asyncio.wait_for(go(svc.port), 60))
        assert streams(first)[0] == "first\n" and first[-1]["status"] == "completed"
        assert streams(third)[0] == "third\n" and third[-1]["status"] == "completed"
        # The third waited behind the first only: the one that left was no longer ahead.
        assert [n for n in notes(third) if "compile slot" in n] == [
            "local service: waiting for a compile slot (0 ahead; at most 1 compile at once)\n"]
        assert wait_until(lambda: svc.leftovers() == [])
        assert "the client left" in svc.log_text()

