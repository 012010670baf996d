"""wss: TLS with host-name verification against the system roots plus SSL_CERT_FILE, through the
test-hosts build whose default service is 127.0.0.1:29611 (so the WebSocket base is wss://)."""
import json
import os
import ssl
import subprocess

import pytest

from ws_peers import WebsocketsService

BUILD_DIR = os.environ.get("ZENTAVO_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
TESTHOSTS_BIN = os.path.join(BUILD_DIR, "zentavo_testhosts")
SERVICE_PORT = 29611


def make_cert(folder, name, san):
    key, crt = folder / (name + ".key"), folder / (name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san,
                    "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True, timeout=60)
    return crt, key


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("certs")
    return {"good": make_cert(folder, "good", "IP:127.0.0.1"),
            "other_host": make_cert(folder, "other", "DNS:elsewhere.test")}


def serve(cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*cert)

    async def handler(ws, path):
        request = json.loads(await ws.recv())
        await ws.send(json.dumps({"status": "completed", "type": "stdout",
                                  "output": "secure %s %s" % (path, request["action"])}))
        await ws.wait_closed()

    try:
        return WebsocketsService(handler, port=SERVICE_PORT, ssl=ctx)
    except OSError:
        pytest.skip("port %d is taken" % SERVICE_PORT)


def run(tmp_path, env_extra):
    if not os.path.exists(TESTHOSTS_BIN):
        pytest.skip("zentavo_testhosts is not built")
    source = tmp_path / "a.cu"
    source.write_text("int main() {}\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(env_extra)
    return subprocess.run([TESTHOSTS_BIN, "run", str(source)], env=env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=30)


def test_wss_with_trusted_certificate(tmp_path, certs):
    with serve(certs["good"]):
        result = run(tmp_path, {"SSL_CERT_FILE": str(certs["good"][0])})
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"secure /api/v1/ws/submit run"
    assert result.stderr == b""


@pytest.mark.parametrize("case", ["untrusted", "wrong_host"])
def test_wss_refuses_unverified_service(tmp_path, certs, case):
    cert = certs["good"] if case == "untrusted" else certs["other_host"]
    env = {} if case == "untrusted" else {"SSL_CERT_FILE": str(cert[0])}
    with serve(cert):
        result = run(tmp_path, env)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.startswith(b"Connection error: WebSocket dial failed: tls: ")
    assert b"certificate verify failed" in result.stderr
