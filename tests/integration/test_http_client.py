"""The service's HTTP client, driven through `zentavo list-gpus` against local peers."""
import shutil
import subprocess

import pytest

from conftest import ZENTAVO_BIN, run_zentavo
from http_peers import (Answer, RecordingProxy, RecordingServer, SilentServer,
                        make_certificate)

ENDPOINT = "/api/v1/settings/functional/accelerators"
GPUS = Answer.json('{"accelerators":["GV100"]}')
GPUS_OUT = b"Available GPUs:\n  - GV100\n"
PREFIX = b"Error fetching GPU list: "


def list_gpus(service, **env):
    return run_zentavo("list-gpus", extra_env={"ZENTAVO_SERVICE_URL": service, **env})


@pytest.fixture
def server_answer():
    """The shared `server` fixture (conftest.py) answers the GPU list here, wherever asked."""
    return GPUS


@pytest.fixture
def proxy():
    with RecordingProxy() as p:
        yield p


def test_request_carries_accept_version_and_gzip_and_nothing_else_of_ours(server):
    r = list_gpus(server.host_port)
    assert (r.returncode, r.stdout, r.stderr) == (0, GPUS_OUT, b"")
    [req] = server.requests
    assert (req.method, req.target, req.version) == ("GET", ENDPOINT, "HTTP/1.1")
    assert ("Accept", "application/json") in req.headers
    assert ("X-Cli-Version", "1.2.0") in req.headers
    assert ("Accept-Encoding", "gzip") in req.headers
    assert len(req.header_values("Accept")) == 1
    for absent in ("Referer", "Cookie", "Content-Length", "Transfer-Encoding", "Authorization"):
        assert req.header(absent) is None, absent
    assert req.body == b""


@pytest.mark.parametrize("suffix", ["/", "/x/", "/a/../b"])
def test_url_is_base_and_endpoint_concatenated_without_normalising(server, suffix):
    r = list_gpus(server.host_port + suffix)
    assert r.returncode == 0, r.stderr
    assert [q.target for q in server.requests] == [suffix + ENDPOINT]


def test_gzip_answer_is_decoded(server):
    server.route(ENDPOINT, Answer(200, b'{"accelerators":["Z1","Z2"]}', gzip=True))
    r = list_gpus(server.host_port)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Available GPUs:\n  - Z1\n  - Z2\n", b"")


@pytest.mark.parametrize("answer", [
    Answer(200, b'{"accelerators":["GV100","QV100"]}', cut=10),
    Answer(200, b"this is not gzip data at all", corrupt_gzip=True),
    Answer(404, b"not found, and then cut", cut=3),
], ids=["cut", "corrupt-gzip", "cut-error-status"])
def test_body_that_fails_after_the_status_line(server, answer):
    server.route(ENDPOINT, answer)
    r = list_gpus(server.host_port)
    assert r.returncode == 3
    assert r.stdout == b""
    assert r.stderr.startswith(PREFIX + b"failed to read response: "), r.stderr
    assert r.stderr.count(b"\n") == 1


@pytest.mark.parametrize("raw", [
    b"",
    b"HELLO\r\n\r\n",
    b"HTTP/1.1 abc OK\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
], ids=["empty-reply", "not-http", "bad-status", "headers-cut"])
def test_broken_answer_before_the_headers_end_is_no_answer(server, raw):
    server.route(ENDPOINT, Answer(raw=raw))
    r = list_gpus(server.host_port)
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.startswith(
        PREFIX + b'request failed: Get "%s%s": ' % (server.url.encode(), ENDPOINT.encode()))
    assert r.stderr.count(b"\n") == 1


def test_redirects_are_followed_with_headers_and_referer(server):
    # Absolute path, relative path and absolute URL forms of Location, 9 redirects in all.
    server.route(ENDPOINT, Answer.redirect("/r/1", 301))
    for k in range(1, 9):
        location = "%d" % (k + 1) if k % 2 else server.url + "/r/%d" % (k + 1)
        server.route("/r/%d" % k, Answer.redirect(location, [302, 303, 307, 308][k % 4]))
    server.route("/r/9", GPUS)
    r = list_gpus(server.host_port)
    assert (r.returncode, r.stdout, r.stderr) == (0, GPUS_OUT, b"")
    targets = [q.target for q in server.requests]
    assert targets == [ENDPOINT] + ["/r/%d" % k for k in range(1, 10)]
    for prev, req in zip(server.requests, server.requests[1:]):
        assert req.method == "GET"
        assert req.header("Accept") == "application/json"
        assert req.header("X-Cli-Version") == "1.2.0"
        assert req.header("Referer") == server.url + prev.target


def test_tenth_redirect_in_a_row_stops_the_request(server):
    server.route(ENDPOINT, Answer.redirect("/r/1"))
    for k in range(1, 20):
        server.route("/r/%d" % k, Answer.redirect("/r/%d" % (k + 1)))
    r = list_gpus(server.host_port)
    assert r.returncode == 3
    assert r.stderr == (PREFIX + b'request failed: Get "%s/r/10": stopped after 10 redirects\n'
                        % server.url.encode())
    assert len(server.requests) == 10


def test_redirect_without_location_is_an_answer(server):
    server.route(ENDPOINT, Answer(302, b"moved\n"))
    r = list_gpus(server.host_port)
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr == PREFIX + b"unexpected status 302: moved\n\n"


def test_redirect_to_another_host_keeps_headers():
    with RecordingServer() as first, RecordingServer(default=GPUS) as second:
        target = "http://localhost:%d/elsewhere?x=1" % second.port
        first.route(ENDPOINT, Answer.redirect(target))
        r = list_gpus(first.host_port)
        assert (r.returncode, r.stdout, r.stderr) == (0, GPUS_OUT, b"")
        [req] = second.requests
        assert req.target == "/elsewhere?x=1"
        assert req.header("X-Cli-Version") == "1.2.0"
        assert req.header("Accept") == "application/json"
        assert req.header("Referer") == first.url + ENDPOINT


@pytest.mark.parametrize("location,scheme", [("file:///etc/passwd", "file"),
                                             ("ftp://127.0.0.1/x", "ftp")])
def test_redirect_to_another_protocol_is_refused(server, location, scheme):
    server.route(ENDPOINT, Answer.redirect(location))
    r = list_gpus(server.host_port)
    assert r.returncode == 3
    assert r.stderr == (PREFIX + b'request failed: Get "%s": unsupported protocol scheme "%s"\n'
                        % (location.encode(), scheme.encode()))


def test_service_url_with_user_info_is_refused_without_showing_the_password():
    with RecordingServer() as server:
        r = list_gpus("user:s3cret@" + server.host_port)
        assert (r.returncode, r.stdout) == (2, b"")
        assert r.stderr.startswith(b'unusable ZENTAVO_SERVICE_URL "***@127.0.0.1:')
        assert b"s3cret" not in r.stderr
        assert server.requests == []


def test_unparseable_address_fails_before_sending():
    r = list_gpus("bad host")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.startswith(
        PREFIX + b'failed to create request: parse "http://bad host%s": ' % ENDPOINT.encode())


# --- proxies -----------------------------------------------------------------------------

VIA_PROXY_OUT = b"Available GPUs:\n  - VIA-PROXY\n"


@pytest.mark.parametrize("env", [
    {"HTTP_PROXY": "{proxy}"},
    {"http_proxy": "{proxy}"},
    {"HTTP_PROXY": "", "http_proxy": "{proxy}"},
    {"HTTP_PROXY": "http://{proxy}", "NO_PROXY": "other.example"},
    {"HTTP_PROXY": "{proxy}", "NO_PROXY": "", "no_proxy": "other.example"},
])
def test_http_proxy_from_environment_is_used(proxy, env):
    env = {k: v.format(proxy=proxy.host_port) for k, v in env.items()}
    r = list_gpus("service.invalid", **env)
    assert (r.returncode, r.stdout, r.stderr) == (0, VIA_PROXY_OUT, b"")
    [req] = proxy.requests
    assert req.target == "http://service.invalid" + ENDPOINT
    assert req.header("X-Cli-Version") == "1.2.0"


@pytest.mark.parametrize("env", [
    {"HTTPS_PROXY": "{proxy}"},
    {"HTTP_PROXY": "{proxy}", "NO_PROXY": "service.invalid"},
    {"HTTP_PROXY": "{proxy}", "no_proxy": ".invalid"},
    {"HTTP_PROXY": "{proxy}", "NO_PROXY": "*"},
    {"HTTP_PROXY": "{proxy}", "NO_PROXY": "x.example, SERVICE.INVALID:80"},
])
def test_proxy_not_used_for_other_scheme_or_exempt_host(proxy, env):
    env = {k: v.format(proxy=proxy.host_port) for k, v in env.items()}
    r = list_gpus("service.invalid", **env)
    # Direct, so the name lookup of an .invalid host fails.
    assert r.returncode == 3
    assert r.stderr.startswith(
        PREFIX + b'request failed: Get "http://service.invalid%s": ' % ENDPOINT.encode())
    assert proxy.requests == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_never_goes_through_a_proxy(server, proxy, host):
    r = list_gpus("%s:%d" % (host, server.port), HTTP_PROXY=proxy.host_port,
                  http_proxy=proxy.host_port)
    assert (r.returncode, r.stdout) == (0, GPUS_OUT)
    assert len(server.requests) == 1
    assert proxy.requests == []


def test_proxy_is_chosen_again_for_each_redirect(server, proxy):
    server.route(ENDPOINT, Answer.redirect("http://service.invalid/next"))
    r = list_gpus(server.host_port, HTTP_PROXY=proxy.host_port)
    assert (r.returncode, r.stdout) == (0, VIA_PROXY_OUT)
    assert [q.target for q in server.requests] == [ENDPOINT]
    [req] = proxy.requests
    assert req.target == "http://service.invalid/next"
    assert req.header("Referer") == server.url + ENDPOINT


def test_https_hop_uses_https_proxy(server, proxy):
    server.route(ENDPOINT, Answer.redirect("https://service.invalid/next"))
    r = list_gpus(server.host_port, HTTPS_PROXY=proxy.host_port)
    assert r.returncode == 3
    assert r.stderr.startswith(PREFIX + b'request failed: Get "https://service.invalid/next": ')
    [req] = proxy.requests
    assert (req.method, req.target) == ("CONNECT", "service.invalid:443")


# --- TLS -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    good = make_certificate(str(d), "localhost")
    wrong_name = make_certificate(str(d), "other", names="DNS:other.example")
    hashed = d / "hashed"
    hashed.mkdir()
    shutil.copy(good[0], hashed / "local.pem")
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True,
                   timeout=60)
    return {"good": good, "wrong_name": wrong_name, "dir": str(hashed)}


def tls_round_trip(certs, cert, **env):
    """http -> https -> http; returns (result, plain server, tls server)."""
    plain = RecordingServer(default=GPUS)
    secure = RecordingServer(tls=certs[cert])
    plain.route(ENDPOINT, Answer.redirect(secure.url + "/secure"))
    secure.route("/secure", Answer.redirect(plain.url + "/plain"))
    try:
        return list_gpus(plain.host_port, **env), plain, secure
    finally:
        plain.close()
        secure.close()


@pytest.mark.parametrize("env", [{"SSL_CERT_FILE": "good"}, {"SSL_CERT_DIR": "dir"}])
def test_tls_verified_against_configured_roots_and_no_referer_from_https_to_http(certs, env):
    env = {k: certs[v][0] if v == "good" else certs[v] for k, v in env.items()}
    r, plain, secure = tls_round_trip(certs, "good", **env)
    assert (r.returncode, r.stdout, r.stderr) == (0, GPUS_OUT, b"")
    [sreq] = secure.requests
    assert sreq.header("Referer") == plain.url + ENDPOINT
    assert sreq.header("X-Cli-Version") == "1.2.0"
    assert [q.target for q in plain.requests] == [ENDPOINT, "/plain"]
    assert plain.requests[1].header("Referer") is None


@pytest.mark.parametrize("cert,env", [("good", {}), ("wrong_name", {"SSL_CERT_FILE": "wrong_name"})],
                         ids=["untrusted", "wrong-host-name"])
def test_tls_failures_are_request_failures(certs, cert, env):
    env = {k: certs[v][0] for k, v in env.items()}
    r, plain, secure = tls_round_trip(certs, cert, **env)
    assert r.returncode == 3
    assert r.stderr.startswith(PREFIX + b'request failed: Get "%s/secure": ' % secure.url.encode())
    assert secure.requests == []


def test_http2_is_offered_over_tls(certs, server):
    with RecordingServer(tls=certs["good"], alpn=("h2",)) as secure:
        server.route(ENDPOINT, Answer.redirect(secure.url + "/x"))
        r = list_gpus(server.host_port, SSL_CERT_FILE=certs["good"][0])
        assert r.returncode == 3  # the peer hangs up after the handshake
        assert secure.alpn[:1] == ["h2"]


def test_tls_handshake_has_a_time_limit(server):
    with SilentServer() as silent:
        server.route(ENDPOINT, Answer.redirect("https://127.0.0.1:%d/x" % silent.port))
        r = run_zentavo("list-gpus", extra_env={"ZENTAVO_SERVICE_URL": server.host_port},
                        timeout=60)
    assert r.returncode == 3
    assert r.stderr == (PREFIX + b'request failed: Get "https://127.0.0.1:%d/x": '
                        b'TLS handshake timeout\n' % silent.port)


def test_curl_is_not_linked_into_the_executable():
    out = subprocess.run(["ldd", ZENTAVO_BIN], capture_output=True,
                         timeout=30).stdout
    assert b"libcurl" not in out


class TlsProxy(RecordingProxy):
    """RecordingProxy reached over https:// (answering plain requests itself)."""

    def __init__(self, tls):
        RecordingServer.__init__(self, default=Answer.json(self.VIA_PROXY), tls=tls)


@pytest.mark.parametrize("env", [{"SSL_CERT_FILE": "good"}, {"SSL_CERT_DIR": "dir"}])
def test_https_proxy_is_verified_by_the_one_trust(certs, env):
    env = {k: certs[v][0] if v == "good" else certs[v] for k, v in env.items()}
    with TlsProxy(certs["good"]) as proxy:
        r = list_gpus("service.invalid", HTTP_PROXY="https://user:pw@%s" % proxy.host_port, **env)
        assert (r.returncode, r.stdout, r.stderr) == (0, VIA_PROXY_OUT, b"")
        [req] = proxy.requests
        assert req.target == "http://service.invalid" + ENDPOINT


@pytest.mark.parametrize("cert,env,reason", [
    ("good", {}, b"self-signed certificate"),
    ("wrong_name", {"SSL_CERT_FILE": "wrong_name"}, b"certificate is not valid for host 127.0.0.1"),
], ids=["untrusted", "wrong-host-name"])
def test_https_proxy_that_fails_verification_is_named(certs, cert, env, reason):
    env = {k: certs[v][0] for k, v in env.items()}
    with TlsProxy(certs[cert]) as proxy:
        r = list_gpus("service.invalid", HTTP_PROXY="https://%s" % proxy.host_port, **env)
        assert proxy.requests == []
    assert r.returncode != 0
    assert r.stderr == (PREFIX + b'request failed: Get "http://service.invalid%s": proxy 127.0.0.1: '
                        b'tls: certificate verify failed: %s\n' % (ENDPOINT.encode(), reason))
