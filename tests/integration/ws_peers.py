"""WebSocket peers on 127.0.0.1 for tests of the client.

RawService: a scriptable fake service that speaks raw bytes, for exact handshakes, frame
layouts and faults. Each connection runs script(conn) on its own thread.

WebsocketsService: a service written with python3-websockets, an independent implementation,
for whole runs. Each connection runs the coroutine handler(ws, path).
"""
import asyncio
import base64
import hashlib
import os
import socket
import struct
import threading

import websockets

from http_peers import ThreadedListener

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


class Frame:
    def __init__(self, fin, rsv, opcode, masked, mask, payload, length_form):
        self.fin, self.rsv, self.opcode = fin, rsv, opcode
        self.masked, self.mask, self.payload = masked, mask, payload
        self.length_form = length_form  # 7, 16 or 64: how the payload length was written

    def __repr__(self):
        return "Frame(fin=%s op=%d len=%d)" % (self.fin, self.opcode, len(self.payload))


def encode_frame(opcode, payload=b"", fin=True, rsv=0, mask=None, length_form=None):
    """One frame as bytes; length_form forces a (possibly non-canonical) length encoding."""
    if isinstance(payload, str):
        payload = payload.encode()
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    form = length_form or (7 if n < 126 else 16 if n < 65536 else 64)
    mask_bit = 0x80 if mask is not None else 0
    if form == 7:
        head = struct.pack("!BB", first, mask_bit | n)
    elif form == 16:
        head = struct.pack("!BBH", first, mask_bit | 126, n)
    else:
        head = struct.pack("!BBQ", first, mask_bit | 127, n)
    if mask is not None:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


class RawConn:
    """The service's side of one accepted connection."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(10)
        self.buf = b""
        self.request = b""      # the opening handshake, as received
        self.request_line = ""
        self.headers = []       # (name, value) in order
        self.frames = []        # every frame received, in order

    # -- handshake --
    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        end = self.buf.index(b"\r\n\r\n") + 4
        self.request, self.buf = self.buf[:end], self.buf[end:]
        lines = self.request.decode("latin-1").split("\r\n")
        self.request_line = lines[0]
        self.headers = [tuple(line.split(": ", 1)) for line in lines[1:] if line]

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def accept(self, status=101, accept=None, upgrade="websocket", connection="Upgrade",
               extra=b"", trailing=b""):
        """Answers the handshake; trailing bytes go out in the same write as the response."""
        if status == 101:
            key = self.header("Sec-WebSocket-Key") or ""
            head = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: %s\r\nConnection: %s\r\n"
                    "Sec-WebSocket-Accept: %s\r\n" % (upgrade, connection,
                                                      accept or accept_value(key))).encode()
        else:
            body = b"refused\n"
            head = ("HTTP/1.1 %d Refused\r\nContent-Length: %d\r\n" % (status, len(body))).encode()
            trailing = body + trailing
        self.sock.sendall(head + extra + b"\r\n" + trailing)

    # -- frames --
    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("client closed the connection")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_frame(self):
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        form = 7
        if n == 126:
            n, form = struct.unpack("!H", self._take(2))[0], 16
        elif n == 127:
            n, form = struct.unpack("!Q", self._take(8))[0], 64
        masked = bool(b1 & 0x80)
        mask = self._take(4) if masked else None
        payload = self._take(n)
        if masked:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        frame = Frame(bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F, masked, mask, payload, form)
        self.frames.append(frame)
        return frame

    def recv_message(self):
        """The next data message: (payload, its frames). Control frames before it are kept
        in self.frames."""
        frames = []
        while True:
            frame = self.recv_frame()
            if frame.opcode >= 8:
                continue
            frames.append(frame)
            if frame.fin:
                return b"".join(f.payload for f in frames), frames

    def send(self, data):
        self.sock.sendall(data)

    def send_frame(self, opcode, payload=b"", **kw):
        self.sock.sendall(encode_frame(opcode, payload, **kw))

    def send_text(self, text):
        self.send_frame(OP_TEXT, text)

    def send_close(self, code=None, reason=b""):
        payload = b"" if code is None else struct.pack("!H", code) + reason
        self.send_frame(OP_CLOSE, payload)

    def wait_eof(self, timeout=5):
        """True when the client ends the TCP connection within timeout (frames read meanwhile
        are kept)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                self.recv_frame()
        except EOFError:
            return True
        except (socket.timeout, ConnectionError):
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class RawService(ThreadedListener):
    """Accepts connections on 127.0.0.1 and runs script(conn) for each; script errors are
    kept in self.errors for the test to check."""

    def __init__(self, script, read_request=True):
        self.script = script
        self.read_request = read_request
        self.conns = []
        self.errors = []
        self.done = threading.Event()
        super().__init__()

    def handle(self, sock):
        conn = RawConn(sock)
        self.conns.append(conn)
        try:
            if self.read_request:
                conn.read_request()
            self.script(conn)
        except Exception as e:  # reported by the test through self.errors
            self.errors.append(e)
        finally:
            conn.close()
            self.done.set()


class WebsocketsService:
    """A python3-websockets service on 127.0.0.1 running handler(ws, path) per connection."""

    def __init__(self, handler, port=0, ssl=None):
        self.handler = handler
        self.port, self.ssl = port, ssl
        self.errors = []
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("websockets service did not start")
        if self.start_error is not None:
            raise self.start_error

    async def _guarded(self, ws, path):
        try:
            await self.handler(ws, path)
        except websockets.ConnectionClosed:
            pass
        except Exception as e:
            self.errors.append(e)

    def _serve(self):
        asyncio.set_event_loop(self._loop)

        async def start():
            self._stop = asyncio.Event()
            async with websockets.serve(self._guarded, "127.0.0.1", self.port, max_size=None,
                                        compression=None, ssl=self.ssl) as server:
                self.address = "127.0.0.1:%d" % server.sockets[0].getsockname()[1]
                self._ready.set()
                await self._stop.wait()

        try:
            self._loop.run_until_complete(start())
        except OSError as e:  # the port is taken
            self.start_error = e
            self._ready.set()

    start_error = None

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def random_mask():
    return os.urandom(4)
