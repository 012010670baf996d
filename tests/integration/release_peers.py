"""A local HTTPS release host for the upgrade and install tests, and the release folders it serves.

    ca, cert, key = make_ca(folder)
    host = Host(0, cert, key)            # or RELEASE_PORT, the zentavo_testhosts build's host
    host.serve_folder(make_release(...)) # files as scripts/release.sh lays them out
    host.route("/latest", b"1.3.0\\n")   # a route overrides the folder
    ... host.paths() lists what the client asked for, in order

Everything listens on 127.0.0.1 only. RELEASE_PORT is fixed: every suite runs its files in a
network of its own (scripts/in-private-network.sh), so no other test run holds it.
"""
import base64
import http.server
import os
import ssl
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(__file__)
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("ZENTAVO_BUILD_DIR") or os.path.join(ROOT, "build")
TESTHOSTS_BIN = os.environ.get("ZENTAVO_TESTHOSTS_BIN") or os.path.join(BUILD_DIR, "zentavo_testhosts")
# The same build with a release key; its private half signs the tests' releases.
SIGNED_BIN = os.path.join(BUILD_DIR, "zentavo_testhosts_signed")
TEST_RELEASE_KEY = os.path.join(BUILD_DIR, "test-release-key.pem")
RELEASE_SCRIPT = os.path.join(ROOT, "scripts", "release.sh")
RELEASE_PORT = 29612  # the release host of the zentavo_testhosts builds
ASSET = "zentavo-linux-amd64"
VERSION = "1.2.0"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def make_ca(folder):
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost, signed by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=zentavo test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem",
            cwd=folder)
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


def make_key(path):
    """A throwaway Ed25519 private key (PEM) at path."""
    openssl("genpkey", "-algorithm", "ed25519", "-out", path, cwd=os.path.dirname(path))
    return path


def public_key_base64(key):
    """The base64 of the key's 32 raw public bytes (the ZENTAVO_RELEASE_PUBKEY form)."""
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True, timeout=30).stdout
    return base64.b64encode(der[-32:]).decode()


def fake_executable(folder, version, name="zentavo", platform=""):
    """A stand-in release executable: a script that states its version, so that the
    installed result shows which release it came from (a comment names the platform of a
    further asset, so that each asset's bytes are its own)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + (f"# {platform}\n" if platform else "") + f"echo {version}\n")
    os.chmod(path, 0o755)
    return path


def make_release(folder, version="1.3.0", key=None, size=0):
    """Runs scripts/release.sh --no-build on stand-in executables of `version` (the Linux
    x86-64 one padded to `size` bytes; also Linux AArch64 and Windows ones) and returns the
    release folder it wrote."""
    build = os.path.join(folder, "build-" + version)
    exe = fake_executable(build, version)
    if size:
        with open(exe, "ab") as f:
            f.truncate(size)
    arm64 = fake_executable(build, version, "zentavo-arm64", "linux-arm64")
    windows = fake_executable(build, version, "zentavo.exe", "windows-amd64")
    site = os.path.join(folder, "site")
    command = [RELEASE_SCRIPT, "--no-build", "--build-dir", build, "--out", site,
               "--arm64-exe", arm64, "--windows-exe", windows]
    if key:
        command += ["--key", key]
    subprocess.run(command, check=True, capture_output=True, timeout=120)
    return site


class Host:
    """An HTTPS server on 127.0.0.1: routes set by the test first, then files of a folder;
    records every request."""

    def __init__(self, port, cert, key):
        self.routes = {}
        self.folder = None
        self.requests = []  # (path, {lower-case header name: value})
        self.errors = []  # what went wrong on the server's side of a connection, last ones kept
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                host.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                answer = host.answer(self.path)
                if callable(answer):
                    return answer(self)
                status, headers, body = answer
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                # The handshake runs in the request's thread, so a client that rejects the
                # certificate cannot stall the accepting loop.
                sock, addr = self.socket.accept()
                return context.wrap_socket(sock, server_side=True,
                                           do_handshake_on_connect=False), addr

            def handle_error(self, request, client_address):
                # A refused handshake or a client that hangs up is what some tests expect; kept
                # (not raised) so that a row that did not expect one can show it.
                host.errors.append(repr(sys.exc_info()[1]))

        try:
            self.server = Server(("127.0.0.1", port), Handler)
        except OSError as e:
            pytest.fail(f"cannot listen on 127.0.0.1:{port} ({e}); another test run holds it "
                        "unless the tests run in scripts/in-private-network.sh")
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, path):
        if path in self.routes:
            return self.routes[path]
        if self.folder is not None:
            local = os.path.normpath(os.path.join(self.folder, path.lstrip("/")))
            if local.startswith(self.folder + os.sep) and os.path.isfile(local):
                with open(local, "rb") as f:
                    return 200, {}, f.read()
        return 404, {}, b"404 page not found\n"

    def route(self, path, body=b"", status=200, headers=None):
        self.routes[path] = (status, headers or {}, body)

    def route_handler(self, path, handler):
        """handler(request_handler) answers path itself (for streamed or endless bodies)."""
        self.routes[path] = handler

    def serve_folder(self, folder):
        self.folder = os.path.abspath(folder)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def paths(self):
        return [p for p, _ in self.requests]

    def reset(self):
        self.routes.clear()
        self.requests.clear()
        self.errors.clear()
        self.folder = None

    def __repr__(self):
        # What a failing row shows of the host among its locals (pytest -l).
        return f"Host({self.address}, requests={self.paths()!r}, errors={self.errors[-5:]!r})"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
