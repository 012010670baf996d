"""Networks as users meet them: a proxy that closes idle connections, a peer that stops
answering, a slow reader, a service that refuses a large request with its close frame, a name
whose first address is silent. The rows run the test-hosts build with its time limits
shortened (ZENTAVO_TEST_TIMING, read by that build only), so that none waits minutes."""
import asyncio
import os
import socket
import struct
import subprocess
import threading
import time

import pytest
import websockets

from conftest import WINDOWS, closed_port, command_for
from release_peers import TESTHOSTS_BIN
from http_peers import ThreadedListener
from ws_peers import OP_CLOSE, RawService, WebsocketsService

FINAL = '{"status":"completed","type":"stdout","output":"done\\n"}'
STARTED = '{"submission_id":"6f1c1c3e-7a52-4a8e-9a39-1b7d6f1f0c2a","type":"stdout","output":"started\\n"}'
KiB = 1 << 10
MiB = 1 << 20


def run_client(address, tmp_path, timing, source=b"int main() {}", stdin=None, timeout=60):
    """Runs `run` of the test-hosts build against address, stdin(pipe) feeding its input when
    given; returns (result, seconds)."""
    path = tmp_path / "a.cu"
    path.write_bytes(source)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "ZENTAVO_SERVICE_URL": address, "ZENTAVO_TEST_TIMING": timing}
    start = time.monotonic()
    with open(tmp_path / "out", "w+b") as out, open(tmp_path / "err", "w+b") as err:
        proc = subprocess.Popen([*command_for(TESTHOSTS_BIN), "run", str(path)], env=env, stdout=out, stderr=err,
                                stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
        if stdin:
            threading.Thread(target=stdin, args=(proc.stdin,), daemon=True).start()
        try:
            proc.wait(timeout)
        finally:
            proc.kill()
        elapsed = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read()), elapsed


class Relay(ThreadedListener):
    """A TCP relay on 127.0.0.1 in front of target (host, port). idle: it closes both sides
    after that many seconds in which no byte passed either way, as proxies and load balancers
    do. cut(): from then on it forwards nothing and answers nothing, but keeps both
    connections open, as a partition looks to both ends."""

    def __init__(self, target, idle=None):
        self.target, self.idle = target, idle
        self.cut_off = threading.Event()
        self.idle_closes = 0
        super().__init__()

    def cut(self):
        self.cut_off.set()

    def handle(self, client):
        import selectors
        upstream = socket.create_connection(self.target)
        sel = selectors.DefaultSelector()
        sel.register(client, selectors.EVENT_READ, upstream)
        sel.register(upstream, selectors.EVENT_READ, client)
        last = time.monotonic()
        try:
            while True:
                if self.cut_off.is_set():
                    time.sleep(0.1)
                    continue
                events = sel.select(0.1)
                if not events and self.idle is not None and time.monotonic() - last > self.idle:
                    self.idle_closes += 1
                    return
                for key, _ in events:
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    key.data.sendall(data)
                    last = time.monotonic()
        except OSError:
            return
        finally:
            client.close()
            upstream.close()


def target_of(service):
    host, port = service.address.rsplit(":", 1)
    return host, int(port)


def test_idle_proxy_does_not_cut_a_silent_run(tmp_path):
    # Silent for 3 s behind a relay that closes after 1.5 s of quiet: the client's pings,
    # every 0.5 s of silence, keep the connection in use.
    async def handler(ws, path):
        await ws.recv()
        await asyncio.sleep(3)
        await ws.send(FINAL)
        await ws.wait_closed()

    with WebsocketsService(handler) as service, Relay(target_of(service), idle=1.5) as relay:
        result, _ = run_client(relay.address, tmp_path, "ping=500")
        assert relay.idle_closes == 0
    assert (result.returncode, result.stdout, result.stderr) == (0, b"done\n", b"")
    assert service.errors == []


def test_a_service_that_answers_pings_is_never_given_up(tmp_path):
    # Silent ten times as long as the no-answer limit: each pong counts as an answer.
    async def handler(ws, path):
        await ws.recv()
        await asyncio.sleep(5)
        await ws.send(FINAL)
        await ws.wait_closed()

    with WebsocketsService(handler) as service:
        result, _ = run_client(service.address, tmp_path, "ping=200,noanswer=500")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"done\n", b"")


def typed_line_after_the_cut(pipe):
    time.sleep(0.8)
    try:
        pipe.write(b"a line\n")
        pipe.flush()
    except OSError:
        pass


@pytest.mark.parametrize("typed", [False, True], ids=["silent run", "after a typed line"])
def test_dead_peer_is_noticed(tmp_path, typed):
    # The path goes silent after the first answer: nothing arrives, pongs included. With pings
    # after 1 s of silence and 2 s allowed for an answer, the run ends 3 s after the last byte.
    def script(conn):
        conn.accept()
        conn.recv_message()
        conn.send_text(STARTED)
        time.sleep(0.2)
        relay.cut()
        conn.wait_eof(30)

    with RawService(script) as service, Relay(target_of(service)) as relay:
        result, elapsed = run_client(relay.address, tmp_path, "ping=1000,noanswer=2000",
                                     stdin=typed_line_after_the_cut if typed else None)
    assert result.stdout == b"started\n"
    assert result.stderr == b"Connection closed: websocket: no answer from the service for 3 s\n"
    assert result.returncode != 0
    assert elapsed < 10


def test_slow_reader_of_a_submission_is_no_stall(tmp_path):
    # The service reads 4 KiB every 0.25 s: steady, but far slower than Linux reports room for
    # another write (the client's writes stop for longer than the 5 s stall limit; what the
    # peer acknowledges keeps coming).
    source = b"x" * (256 * KiB)

    def script(conn):
        conn.accept()
        got = len(conn.buf)
        conn.sock.settimeout(30)
        while got < len(source):
            time.sleep(0.25)
            data = conn.sock.recv(4 * KiB)
            if not data:
                raise EOFError("client went away")
            conn.buf += data
            got += len(data)
        conn.recv_message()
        conn.send_text(FINAL)
        conn.wait_eof(10)

    with RawService(script) as service:
        # Segments and a receive buffer as on a real link: on loopback the defaults (64 KiB
        # segments) open the window in bursts seconds apart.
        service.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1400)
        service.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * KiB)
        result, _ = run_client(service.address, tmp_path, "stall=5000", source=source, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"done\n", b"")
    assert service.errors == []


def run_while_held(script, tmp_path, timing, source):
    """run_client against a RawService whose script(conn, released) holds the connection until
    released is set, which it is once the client is done."""
    released = threading.Event()
    with RawService(lambda conn: script(conn, released)) as service:
        try:
            return run_client(service.address, tmp_path, timing, source=source)
        finally:
            released.set()


def test_a_service_that_reads_nothing_still_stalls(tmp_path):
    def script(conn, released):
        conn.accept()
        released.wait(30)

    result, elapsed = run_while_held(script, tmp_path, "stall=1500", b"x" * (32 * MiB))
    assert result.stderr == b"Failed to send payload: websocket: send stalled: no progress for 1500 ms\n"
    assert result.returncode != 0
    assert elapsed < 15


def test_close_frame_during_the_submission_ends_it_at_once(tmp_path):
    # The service refuses the request after its first MiB, as a server with a 1 MiB message
    # limit does, and then keeps reading slowly.
    def script(conn, released):
        conn.accept()
        taken = 0
        while taken < MiB:
            frame = conn.recv_frame()
            taken += len(frame.payload)
        conn.send_frame(OP_CLOSE, struct.pack("!H", 1009) + b"over size limit")
        released.wait(20)

    result, elapsed = run_while_held(script, tmp_path, "stall=20000", b"x" * (64 * MiB))
    assert result.stderr == b"Connection closed: websocket: close 1009 (message too big): over size limit\n"
    assert result.returncode != 0
    assert elapsed < 5


def test_close_frame_of_a_websockets_server_with_a_message_limit(tmp_path):
    stop = threading.Event()

    async def serve(ready):
        async def handler(ws, path):
            await ws.recv()

        async with websockets.serve(handler, "127.0.0.1", 0, max_size=MiB, compression=None) as server:
            ready.append(server.sockets[0].getsockname()[1])
            while not stop.is_set():
                await asyncio.sleep(0.05)

    ready = []
    thread = threading.Thread(target=lambda: asyncio.run(serve(ready)), daemon=True)
    thread.start()
    while not ready:
        time.sleep(0.01)
    try:
        result, elapsed = run_client("127.0.0.1:%d" % ready[0], tmp_path, "stall=20000",
                                     source=b"x" * (8 * MiB))
    finally:
        stop.set()
        thread.join(10)
    assert result.stderr.startswith(b"Connection closed: websocket: close 1009 (message too big)")
    assert result.returncode != 0
    assert elapsed < 2 + (3 if WINDOWS else 0)


def silent_listener(family, host, port):
    """A listener whose accept queue is full, so that the system drops further SYNs without
    an answer: an address that is silent, as a filtered one is. Port 0: one the system picks."""
    listener = socket.socket(family)
    listener.bind((host, port))
    port = listener.getsockname()[1]
    listener.listen(0)
    fillers = []
    for _ in range(2):
        s = socket.socket(family)
        s.setblocking(False)
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        fillers.append(s)
    time.sleep(0.1)
    return [listener, *fillers]


class Service:
    """A websockets service that answers every run with FINAL, on host (one family)."""

    def __init__(self, host, port=0):
        self.stop = threading.Event()
        self.ready = []
        self.thread = threading.Thread(target=lambda: asyncio.run(self._serve(host, port)), daemon=True)
        self.thread.start()
        while not self.ready:
            time.sleep(0.01)
        self.port = self.ready[0]

    async def _serve(self, host, port):
        async def handler(ws, path):
            await ws.recv()
            await ws.send(FINAL)
            await ws.wait_closed()

        async with websockets.serve(handler, host, port, compression=None) as server:
            self.ready.append(server.sockets[0].getsockname()[1])
            while not self.stop.is_set():
                await asyncio.sleep(0.05)

    def close(self):
        self.stop.set()
        self.thread.join(10)


def test_localhost_is_both_loopback_addresses(tmp_path):
    # A service on ::1 only: `localhost` reaches it, whatever the hosts file says.
    service = Service("::1")
    try:
        result, _ = run_client("localhost:%d" % service.port, tmp_path, "attempt=250")
    finally:
        service.close()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"done\n", b"")


def test_silent_first_address_gives_way_to_the_next(tmp_path):
    service = Service("127.0.0.1")
    held = silent_listener(socket.AF_INET6, "::1", service.port)
    try:
        result, elapsed = run_client("localhost:%d" % service.port, tmp_path, "attempt=250")
    finally:
        service.close()
        for s in held:
            s.close()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"done\n", b"")
    assert elapsed < 10


def test_every_address_of_a_name_from_the_hosts_file(tmp_path):
    # svc.test has ::1 (silent) and 127.0.0.1 (the service), in a hosts file of this test's own.
    service = Service("127.0.0.1")
    held = silent_listener(socket.AF_INET6, "::1", service.port)
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 svc.test\n127.0.0.1 svc.test\n")
    source = tmp_path / "a.cu"
    source.write_text("int main() {}")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "ZENTAVO_SERVICE_URL": "svc.test:%d" % service.port}
    try:
        result = subprocess.run(["bwrap", "--dev-bind", "/", "/", "--ro-bind", str(hosts), "/etc/hosts", "--",
                                 *command_for(TESTHOSTS_BIN), "run", str(source)], env=env, capture_output=True,
                                timeout=30,
                                stdin=subprocess.DEVNULL)
    finally:
        service.close()
        for s in held:
            s.close()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"done\n", b"")


def test_connect_error_names_the_last_cause_and_the_addresses_tried(tmp_path):
    # Nothing listens on either loopback address of the port.
    with closed_port() as port:
        result, _ = run_client("localhost:%d" % port, tmp_path, "attempt=250")
    assert result.returncode != 0
    assert result.stderr == (b"Connection error: WebSocket dial failed: dial tcp localhost:%d: "
                             b"Connection refused (2 addresses tried)\n" % port)


def test_connect_limit_covers_every_address(tmp_path):
    # Both loopback addresses silent: the one connect limit ends all attempts together.
    held = silent_listener(socket.AF_INET, "127.0.0.1", 0)
    port = held[0].getsockname()[1]
    held += silent_listener(socket.AF_INET6, "::1", port)
    try:
        result, elapsed = run_client("localhost:%d" % port, tmp_path, "attempt=250,connect=1500")
    finally:
        for s in held:
            s.close()
    assert result.stderr == (b"Connection error: WebSocket dial failed: dial tcp localhost:%d: "
                             b"i/o timeout (2 addresses tried)\n" % port)
    assert result.returncode != 0
    assert elapsed < 10
