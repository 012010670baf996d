"""Local HTTP peers for integration tests: a recording, scriptable HTTP/1.1 server, a
recording HTTP proxy and a silent listener, all on 127.0.0.1 and ready when constructed; the
listeners every peer (ws_peers' too) is built on; the tests' certificate maker.

    with RecordingServer() as srv:
        srv.route("/api/v1/settings/functional/accelerators", Answer(200, b'{"accelerators":[]}'))
        ... run the client against srv.host_port ...
        assert srv.requests[0].header("Accept") == "application/json"

An answer is an Answer, or a callable taking the Request and returning one. Unrouted targets
get `srv.default`. Requests are recorded in arrival order with their headers exactly as sent.
"""
import gzip as gzip_module
import os
import socket
import ssl
import subprocess
import threading
from dataclasses import dataclass, field

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 303: "See Other", 307: "Temporary Redirect",
           308: "Permanent Redirect", 404: "Not Found", 426: "Upgrade Required",
           500: "Internal Server Error", 502: "Bad Gateway"}

IO_TIMEOUT = 15  # seconds any peer socket waits before giving up on a client


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)  # extra (name, value) pairs
    gzip: bool = False        # compress body and mark it Content-Encoding: gzip
    cut: int = None           # announce the whole body, send only this many bytes, close
    corrupt_gzip: bool = False  # announce gzip, send bytes that are not gzip
    raw: bytes = None         # send exactly these bytes and close (overrides the rest)
    stream: object = None     # a callable giving byte chunks, each sent as it comes, then close

    @staticmethod
    def redirect(location, status=302):
        return Answer(status, b"moved\n", [("Location", location)])

    @staticmethod
    def json(text, status=200):
        return Answer(status, text.encode() if isinstance(text, str) else text,
                      [("Content-Type", "application/json")])


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list  # (name, value) in the order and spelling received
    body: bytes

    def header(self, name):
        """The first value under name (any case), or None."""
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    @property
    def path(self):
        return self.target


def _read_line(stream):
    line = stream.readline(65537)
    if not line:
        return None
    return line.decode("latin-1").rstrip("\r\n")


class LoopbackListener:
    """A TCP listener on 127.0.0.1 on a port the system picks (self.port, self.address), open
    until close() or the end of a with block: the base of every peer here and in ws_peers."""

    def __init__(self, backlog=8):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port

    def close(self):
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ThreadedListener(LoopbackListener):
    """A listener, ready when constructed, that hands each connection it accepts to
    self.handle(sock) on a thread of its own until it is closed. A subclass sets what handle
    needs before calling this __init__, as connections may come at once."""

    def __init__(self, backlog=8):
        self._closing = False
        super().__init__(backlog)
        self._accepter = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepter.start()

    def _accept_loop(self):
        while not self._closing:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()

    def handle(self, sock):
        raise NotImplementedError

    def close(self):
        # The loop ends before the socket goes: closed first, the socket's number can go to
        # the next test's listener while the loop is about to call accept() with it, and the
        # loop then serves the next test's client with this test's script.
        self._closing = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes an accept() that is waiting
        except OSError:
            pass
        if self._accepter is not threading.current_thread():
            self._accepter.join(5)
        try:
            super().close()
        except OSError:
            pass


class RecordingServer(ThreadedListener):
    """HTTP/1.1 server on 127.0.0.1 (optionally TLS) answering from a script. With TLS and
    alpn=("h2",) it only records whether the client offered HTTP/2, then hangs up."""

    def __init__(self, default=None, tls=None, alpn=("http/1.1",)):
        self.default = default or Answer(404, b"no route\n")
        self.routes = {}
        self.requests = []
        self._lock = threading.Lock()
        self._tls = None
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
            ctx.set_alpn_protocols(list(alpn))
            self._tls = ctx
        self.alpn = []  # protocol agreed in each TLS handshake (None: none agreed)
        super().__init__(backlog=64)

    # --- scripting -------------------------------------------------------------------

    @property
    def host_port(self):
        return self.address

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self._tls else "http", self.port)

    def route(self, target, answer):
        self.routes[target] = answer

    def answer_for(self, request):
        answer = self.routes.get(request.target, self.default)
        return answer(request) if callable(answer) else answer

    # --- life ------------------------------------------------------------------------

    def handle(self, conn):
        conn.settimeout(IO_TIMEOUT)
        try:
            if self._tls is not None:
                conn = self._tls.wrap_socket(conn, server_side=True)
                with self._lock:
                    self.alpn.append(conn.selected_alpn_protocol())
                if conn.selected_alpn_protocol() == "h2":
                    return  # this peer speaks HTTP/1.1 only; it just notes the offer
            stream = conn.makefile("rb")
            while True:
                request = self._read_request(stream)
                if request is None:
                    return
                with self._lock:
                    self.requests.append(request)
                if not self._respond(conn, request):
                    return
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _read_request(self, stream):
        line = _read_line(stream)
        while line == "":
            line = _read_line(stream)
        if line is None:
            return None
        parts = line.split(" ")
        if len(parts) != 3:
            return None
        headers = []
        while True:
            h = _read_line(stream)
            if h is None:
                return None
            if h == "":
                break
            name, _, value = h.partition(":")
            headers.append((name, value.strip(" \t")))
        length = 0
        for n, v in headers:
            if n.lower() == "content-length":
                length = int(v)
        body = stream.read(length) if length else b""
        return Request(parts[0], parts[1], parts[2], headers, body)

    def _respond(self, conn, request):
        """Sends the answer; False when the connection must end."""
        answer = self.answer_for(request)
        if answer.stream is not None:
            for chunk in answer.stream():
                if self._closing:
                    break
                conn.sendall(chunk)
            return False
        if answer.raw is not None:
            conn.sendall(answer.raw)
            return False
        body = answer.body
        headers = list(answer.headers)
        if answer.gzip:
            body = gzip_module.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        elif answer.corrupt_gzip:
            headers.append(("Content-Encoding", "gzip"))
        head = "HTTP/1.1 %d %s\r\n" % (answer.status, REASONS.get(answer.status, "Status"))
        for n, v in headers:
            head += "%s: %s\r\n" % (n, v)
        head += "Content-Length: %d\r\n\r\n" % len(body)
        sent = body if answer.cut is None else body[:answer.cut]
        conn.sendall(head.encode("latin-1") + sent)
        return answer.cut is None


class RecordingProxy(RecordingServer):
    """An HTTP proxy that records what reaches it and answers itself: plain requests (whose
    target is the absolute URL) with `default`, CONNECT tunnels with a refusal."""

    VIA_PROXY = b'{"accelerators":["VIA-PROXY"]}'

    def __init__(self):
        super().__init__(default=Answer.json(self.VIA_PROXY))

    def answer_for(self, request):
        if request.method == "CONNECT":
            return Answer(502, b"", [("Connection", "close")])
        return super().answer_for(request)


class SilentServer(LoopbackListener):
    """A listener on 127.0.0.1 that never says anything (for time limits), and tells whether a
    client connected (for commands that must not). A connection waits in the listen queue,
    established as far as the client can tell, until the listener closes."""

    def __init__(self):
        super().__init__()
        self.listener.setblocking(False)

    def was_contacted(self):
        try:
            conn, _ = self.listener.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True


def make_certificate(directory, name="localhost", names="IP:127.0.0.1,DNS:localhost",
                     expired=False):
    """A self-signed certificate for `names` (subjectAltName form) in directory, valid for two
    days, or with expired, one whose validity ended a day before it began; returns the paths
    (cert, key) as strings."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    if not expired:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                "-keyout", key, "-out", cert, "-addext", "subjectAltName=" + names)
        return cert, key
    csr, ext = os.path.join(directory, name + ".csr"), os.path.join(directory, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + names + "\n")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
            "-keyout", key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-signkey", key, "-days", "-1", "-extfile", ext, "-out", cert)
    return cert, key
