"""The local service against what an attacker would try: requests from web pages, programs
that escape into the background, look into other runs, exhaust memory, disk or processes,
flood the input, or outlive a killed service."""
import asyncio
import json
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import pytest
import websockets

from test_local_service import (marked_sleep, notes, run_request, script, service,
                                start_service, stdin_request, stop_service, streams, talk,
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


def bwrap_works_for(user):
    probe = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
             "bwrap", "--unshare-all", "--ro-bind", "/", "/", "true"]
    return subprocess.run(probe, capture_output=True, timeout=30).returncode == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to start the service as another user")
def test_service_of_an_unprivileged_user(tmp_path):
    """Started by an ordinary user, the service sandboxes in a user namespace, where the
    process limit counts the run's own processes only."""
    user = pwd.getpwnam("nobody")
    if shutil.which("bwrap") is None or not bwrap_works_for(user):
        pytest.skip("bubblewrap cannot run for an unprivileged user here")
    home = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(home, 0o755)
        tmpdir = os.path.join(home, "tmp")
        os.mkdir(tmpdir)
        os.chown(tmpdir, user.pw_uid, user.pw_gid)
        prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
        svc = start_service(pathlib.Path(home), ["--process-limit", "8"], "fake",
                            pathlib.Path(tmpdir), prefix)
        try:
            fork = "i=0; while [ $i -lt 20 ]; do sleep 30 & i=$((i+1)); done\n"
            for body, status in (("id -u\n", "completed"), (fork, "failed")):
                msgs = talk(svc.port, run_request(script(body)))
                assert msgs[-1]["status"] == status, body
                if status == "completed":
                    assert streams(msgs)[0] == f"{user.pw_uid}\n"
                else:
                    assert "fork" in streams(msgs)[1]
            assert svc.leftovers() == []
        finally:
            stop_service(svc)
    finally:
        shutil.rmtree(home, ignore_errors=True)
