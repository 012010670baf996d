"""wss: TLS with host-name verification against the system roots plus SSL_CERT_FILE, through the
test-hosts build whose default service is 127.0.0.1:29611 (so the WebSocket base is wss:// and
the API base https://). HTTPS and WSS follow one TLS rule: the same trust, and the same reason
when a certificate fails, so `run` and `list-gpus` are checked side by side."""
import json
import os
import ssl
import subprocess

import pytest

from conftest import command_for
from http_peers import make_certificate
from release_peers import TESTHOSTS_BIN
from ws_peers import WebsocketsService

SERVICE_PORT = 29611


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("certs")
    return {"good": make_certificate(folder, "good", "IP:127.0.0.1"),
            "other_host": make_certificate(folder, "other", "DNS:elsewhere.test"),
            "expired": make_certificate(folder, "expired", "IP:127.0.0.1", expired=True)}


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
    except OSError as e:
        pytest.fail("cannot listen on 127.0.0.1:%d (%s)" % (SERVICE_PORT, e))


def run(tmp_path, env_extra, command="run"):
    source = tmp_path / "a.cu"
    source.write_text("int main() {}\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(env_extra)
    args = [command, str(source)] if command == "run" else [command]
    return subprocess.run([*command_for(TESTHOSTS_BIN), *args], env=env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=30)


RUN_PREFIX = b"Connection error: WebSocket dial failed: "
LIST_GPUS_PREFIX = (b'Error fetching GPU list: request failed: Get "https://127.0.0.1:%d'
                    b'/api/v1/settings/functional/accelerators": ' % SERVICE_PORT)


def run_and_list_gpus(tmp_path, env):
    """Both commands, each once, against whatever listens on the service port."""
    return run(tmp_path, env, "run"), run(tmp_path, env, "list-gpus")


def test_wss_with_trusted_certificate(tmp_path, certs):
    with serve(certs["good"]):
        result = run(tmp_path, {"SSL_CERT_FILE": str(certs["good"][0])})
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"secure /api/v1/ws/submit run"
    assert result.stderr == b""


@pytest.mark.parametrize("case,reason", [
    ("expired", b"certificate has expired"),
    ("other_host", b"certificate is not valid for host 127.0.0.1"),
    ("untrusted", b"self-signed certificate"),
])
def test_wss_and_https_refuse_a_certificate_for_the_same_reason(tmp_path, certs, case, reason):
    cert = certs["good"] if case == "untrusted" else certs[case]
    env = {} if case == "untrusted" else {"SSL_CERT_FILE": str(cert[0])}
    with serve(cert):
        ran, listed = run_and_list_gpus(tmp_path, env)
    why = b"tls: certificate verify failed: " + reason + b"\n"
    assert (ran.returncode, ran.stdout, ran.stderr) == (3, b"", RUN_PREFIX + why)
    assert (listed.returncode, listed.stdout, listed.stderr) == (3, b"", LIST_GPUS_PREFIX + why)


@pytest.mark.parametrize("variable,words", [
    ("SSL_CERT_FILE", b"a file that does not exist"),
    ("SSL_CERT_DIR", b"a folder that does not exist"),
])
def test_trust_location_that_does_not_exist_fails_both_commands(tmp_path, certs, variable, words):
    missing = tmp_path / "missing"
    # A usable file beside a missing folder does not hide the folder's fault.
    env = {variable: str(missing)}
    if variable == "SSL_CERT_DIR":
        env["SSL_CERT_FILE"] = str(certs["good"][0])
    with serve(certs["good"]):
        ran, listed = run_and_list_gpus(tmp_path, env)
    why = b'%s names %s: "%s"\n' % (variable.encode(), words, str(missing).encode())
    assert (ran.returncode, ran.stdout, ran.stderr) == (1, b"", RUN_PREFIX + why)
    assert (listed.returncode, listed.stdout, listed.stderr) == (1, b"", LIST_GPUS_PREFIX + why)
