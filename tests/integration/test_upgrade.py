"""upgrade against a local HTTPS release host: version check, download, checksum, install.

The binary under test is a copy of the zentavo_testhosts build (release host 127.0.0.1:29612)
in a temporary folder, so each upgrade replaces only that copy.
"""
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import (PROGRAM_ASSET as ASSET, WINDOWS, WINDOWS_BUILD_DIR, ZENTAVO_BIN,
                      command_for, linux_only, run_on_pty, run_zentavo, wine_env, windows_only)
from http_peers import Answer, RecordingServer
from release_peers import RELEASE_PORT, TESTHOSTS_BIN, VERSION
# hosts is imported for the fixtures that need it (release, mirror).
from upgrade_harness import (assert_no_client_headers, hosts, installed, mirror, pki,  # noqa: F401
                             release, serve_release, sha256_line, upgrade)

# The Windows program downloads the asset and then refuses to install it, by design.
INSTALLS = "only the Linux program installs an upgrade"
REFUSAL = (b"Failed to install update: automatic upgrade is not supported on Windows. "
           b"Please reinstall using install.sh\n")


@pytest.mark.parametrize("answer", [b"v1.2.0\n", b" 1.2.0 ", b"\n\t1.2.0\r\n",
                                    "\u00a01.2.0\u3000\u2028".encode()])
def test_same_version_is_up_to_date_without_download(release, installed, pki, answer):
    if not WINDOWS:  # the Windows program writes nothing, so it has nothing to sweep
        # What an upgrade that was killed without warning left behind goes all the same.
        (installed.parent / ".zentavo.new-0123456789abcdef").write_bytes(b"partial")
    release.route("/latest", answer)
    r = upgrade(installed, pki)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Already up-to-date\n", b"")
    assert release.paths() == ["/latest"]
    assert os.listdir(installed.parent) == ["zentavo"]


@pytest.mark.parametrize("answer,latest", [
    (b"1.1.0", "1.1.0"),
    (b"v1.3.0-rc.1+build.5\n", "v1.3.0-rc.1+build.5"),
    # Not equal to 1.2.0, so they are downloaded as they are; an empty answer leaves two
    # slashes in the address, which the release host answers with 404.
    (b"V1.2.0", "V1.2.0"),
    (b"vv1.2.0\n", "vv1.2.0"),
    (b"", ""),
    (b" \r\n\t", ""),
])
def test_other_version_is_downloaded_and_missing_asset_reported(release, installed, pki,
                                                                 answer, latest):
    before = installed.read_bytes()
    release.route("/latest", answer)
    r = upgrade(installed, pki)
    assert r.stdout == f"Upgrading zentavo from {VERSION} to {latest}...\n".encode()
    assert r.stderr == b"Failed to download binary: download failed with status code 404\n"
    assert r.returncode == 3
    assert release.paths() == ["/latest", f"/dist/{latest}/{ASSET}"]
    assert installed.read_bytes() == before


@pytest.mark.parametrize("answer,shown", [
    (b"../../evil", r'"../../evil"'),
    (b"1.3.0/sub\n", r'"1.3.0/sub"'),
    (b"x?", r'"x?"'),
    (b"1.3.0?x=1", r'"1.3.0?x=1"'),
    (b"..", r'".."'),
    (b"1.3.0 beta", r'"1.3.0 beta"'),
    (b"1.3.0\r\n\x1b[2J1.3.1\n", r'"1.3.0\r\n\x1b[2J1.3.1"'),
    (b"1.3.0\x1b]0;owned\x07", r'"1.3.0\x1b]0;owned\a"'),
    (b"9" * 100, '"' + "9" * 64 + '" and 36 more bytes'),
])
def test_version_that_is_not_one_safe_segment_is_refused_shown_escaped(release, installed, pki, answer,
                                                             shown):
    before = installed.read_bytes()
    release.route("/latest", answer)
    r = upgrade(installed, pki)
    assert r.stdout == b""
    assert r.stderr == f"Error checking latest version: not a safe version text: {shown}\n".encode()
    assert r.returncode == 1
    assert release.paths() == ["/latest"]
    assert installed.read_bytes() == before
    assert os.listdir(installed.parent) == ["zentavo"]


@pytest.mark.parametrize("words", [["-h"], ["--help"], ["help"], ["now", "--help"]])
def test_help_request_prints_usage_and_touches_nothing(release, installed, pki, words):
    before = installed.read_bytes()
    release.route("/latest", b"1.3.0\n")
    r = run_zentavo("upgrade", *words, env={"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": pki[0]},
                    binary=str(installed))
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(b"Usage: zentavo upgrade\n"), r.stdout
    for part in (f"https://127.0.0.1:{RELEASE_PORT}".encode(), b"network", b"Exit status:\n  0  success"):
        assert part in r.stdout
    assert release.paths() == []
    assert installed.read_bytes() == before


def test_other_words_are_ignored(release, installed, pki):
    release.route("/latest", b"1.2.0\n")
    r = run_zentavo("upgrade", "now", "-x", env={"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": pki[0]},
                    binary=str(installed))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Already up-to-date\n", b"")
    assert release.paths() == ["/latest"]


@pytest.mark.parametrize("status", [404, 500])
def test_version_answer_other_than_200(release, installed, pki, status):
    release.route("/latest", b"1.3.0\n", status=status)
    r = upgrade(installed, pki)
    assert r.stdout == b""
    assert r.stderr == f"Error checking latest version: unexpected status code {status}\n".encode()
    assert r.returncode == 3
    assert release.paths() == ["/latest"]


def check_installed(installed, asset, mode=0o755):
    assert installed.read_bytes() == asset
    assert os.stat(installed).st_mode & 0o7777 == mode
    assert os.listdir(installed.parent) == ["zentavo"]
    ran = run_zentavo("version", binary=str(installed))
    assert (ran.returncode, ran.stdout) == (0, VERSION.encode() + b"\n")


@linux_only(INSTALLS)
@pytest.mark.parametrize("mode", [0o755, 0o700, 0o750])
def test_success_replaces_the_file_which_still_runs_with_its_mode(release, installed, pki, mode):
    # The production build differs from the test build in its hosts, so a replaced file shows.
    with open(ZENTAVO_BIN, "rb") as f:
        asset = f.read()
    assert asset != installed.read_bytes()
    os.chmod(installed, mode)
    serve_release(release, "1.3.0", asset, sha256_line(asset))
    r = upgrade(installed, pki)
    assert r.stdout == b"Upgrading zentavo from 1.2.0 to 1.3.0...\nSuccessfully upgraded to 1.3.0\n"
    assert (r.returncode, r.stderr) == (0, b"")
    assert release.paths() == ["/latest", f"/dist/1.3.0/{ASSET}", f"/dist/1.3.0/{ASSET}.sha256"]
    assert_no_client_headers(release.requests)
    check_installed(installed, asset, mode)


@linux_only(INSTALLS)
def test_success_line_is_green_on_a_terminal(release, installed, pki):
    asset = b"#!/bin/sh\n"
    serve_release(release, "1.3.0", asset, sha256_line(asset))
    out, err, rc = run_on_pty([*command_for(str(installed)), "upgrade"],
                              {"PATH": "/usr/bin:/bin", "TERM": "xterm", "SSL_CERT_FILE": pki[0]})
    assert (rc, err) == (0, b"")
    # Only the success line is coloured.
    assert out == (b"Upgrading zentavo from 1.2.0 to 1.3.0...\n"
                   b"\x1b[32mSuccessfully upgraded to 1.3.0\x1b[0m\n")
    assert installed.read_bytes() == asset


@linux_only(INSTALLS)
def test_redirect_to_another_host_is_followed(release, mirror, installed, pki):
    with open(ZENTAVO_BIN, "rb") as f:
        asset = f.read()
    serve_release(release, "2.0.0", b"", sha256_line(asset))
    release.route(f"/dist/2.0.0/{ASSET}", status=302,
                  headers={"Location": f"https://localhost:{mirror.port}/files/{ASSET}"})
    mirror.route(f"/files/{ASSET}", asset)
    r = upgrade(installed, pki)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.endswith(b"Successfully upgraded to 2.0.0\n")
    assert mirror.paths() == [f"/files/{ASSET}"]
    assert_no_client_headers(mirror.requests)
    check_installed(installed, asset)


@linux_only(INSTALLS)
# A checksum the release host does not serve is its failure (3); one that does not fit, a
# refusal of what was received (1).
@pytest.mark.parametrize("checksum_file,cause,code", [
    pytest.param(None, "fetching checksum: download failed with status code 404", 3, id="missing"),
    pytest.param(b"", "malformed checksum file: the first word is not a lower-case hex SHA-256", 1,
                 id="empty"),
    pytest.param("0" * 64 + "  " + ASSET + "\n",
                 "checksum mismatch: the release states " + "0" * 64 + ", the download has {actual}",
                 1, id="wrong"),
    # Checksums are lower-case; the right value in capitals is not accepted either.
    pytest.param("{ACTUAL}\n", "malformed checksum file: the first word is not a lower-case hex SHA-256",
                 1, id="upper-case"),
])
def test_bad_checksum_leaves_installed_file_untouched(release, installed, pki, tmp_path,
                                                      checksum_file, cause, code):
    marker = tmp_path / "ran"
    asset = f"#!/bin/sh\ntouch {marker}\n".encode()  # proves nothing downloaded gets run
    actual = hashlib.sha256(asset).hexdigest()
    if isinstance(checksum_file, str):
        checksum_file = checksum_file.replace("{ACTUAL}", actual.upper()).encode()
    before = installed.read_bytes()
    serve_release(release, "1.3.0", asset, checksum_file)
    r = upgrade(installed, pki)
    assert r.stdout == b"Upgrading zentavo from 1.2.0 to 1.3.0...\n"
    assert r.stderr == f"Failed to install update: {cause.replace('{actual}', actual)}\n".encode()
    assert r.returncode == code
    assert release.paths()[-1] == f"/dist/1.3.0/{ASSET}.sha256"
    assert installed.read_bytes() == before
    assert os.listdir(installed.parent) == ["zentavo"]
    assert not marker.exists()


@linux_only(INSTALLS)
def test_folder_not_writable_leaves_installed_file_untouched(release, pki):
    asset = b"new build\n"
    serve_release(release, "1.3.0", asset, sha256_line(asset))
    folder = tempfile.mkdtemp(prefix="zentavo-upgrade-ro-")
    try:
        binary = os.path.join(folder, "zentavo")
        shutil.copyfile(TESTHOSTS_BIN, binary)
        os.chmod(binary, 0o755)
        with open(binary, "rb") as f:
            before = f.read()
        env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": pki[0]}
        if os.geteuid() == 0:
            # root writes anywhere; run as nobody in a folder that only root may change.
            setpriv = shutil.which("setpriv")
            assert setpriv is not None, "setpriv (util-linux) is missing"
            os.chmod(folder, 0o755)
            command = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                       *command_for(binary)]
        else:
            os.chmod(folder, 0o555)
            command = command_for(binary)
        r = subprocess.run([*command, "upgrade"], capture_output=True, env=env, timeout=30,
                           stdin=subprocess.DEVNULL)
        assert r.stdout == b"Upgrading zentavo from 1.2.0 to 1.3.0...\n"
        assert r.stderr == (f'Failed to install update: create temporary file in "{folder}": '
                            f"permission denied\n").encode()
        assert r.returncode == 1
        with open(binary, "rb") as f:
            assert f.read() == before
        assert os.listdir(folder) == ["zentavo"]
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def test_untrusted_certificate_is_refused(release, installed, pki):
    release.route("/latest", b"1.3.0\n")
    r = upgrade(installed, pki, trust=False)
    assert r.stdout == b""
    prefix = f'Error checking latest version: Get "https://127.0.0.1:{RELEASE_PORT}/latest": '
    assert r.stderr.startswith(prefix.encode()), r.stderr
    assert b"certificate" in r.stderr.lower(), r.stderr
    assert r.stderr.endswith(b"\n") and r.stderr.count(b"\n") == 1
    assert r.returncode == 3
    assert release.paths() == []


def interrupt_replace(release, installed, pki, signum):
    """Runs an upgrade and sends signum as soon as its new file appears; returns the exit
    status. The asset is large enough that writing and syncing it takes a while."""
    asset = os.urandom(1 << 20) * 200
    serve_release(release, "1.3.0", asset, sha256_line(asset))
    env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": pki[0]}

    def default_action():
        # The program keeps a signal ignored that it was started ignoring (a run under nohup);
        # the rows are about a signal that ends it, whatever the test run itself ignores.
        if signum != signal.SIGKILL:  # which can be neither ignored nor set
            signal.signal(signum, signal.SIG_DFL)

    proc = subprocess.Popen([*command_for(str(installed)), "upgrade"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=default_action)
    try:
        deadline = time.monotonic() + 60
        while not any(".new-" in n for n in os.listdir(installed.parent)):
            assert proc.poll() is None, "the upgrade ended before it wrote a new file"
            assert time.monotonic() < deadline, "no new file appeared"
            time.sleep(0.0005)
        proc.send_signal(signum)
        return proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@linux_only(INSTALLS)
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_signal_during_the_replace_leaves_nothing_behind(release, installed, pki, signum):
    before = installed.read_bytes()
    rc = interrupt_replace(release, installed, pki, signum)
    assert rc == -signum, "the signal came after the replace had finished"
    assert os.listdir(installed.parent) == ["zentavo"]
    assert installed.read_bytes() == before


@linux_only(INSTALLS)
def test_what_a_kill_leaves_goes_at_the_next_upgrade(release, installed, pki):
    before = installed.read_bytes()
    assert interrupt_replace(release, installed, pki, signal.SIGKILL) == -signal.SIGKILL
    left = sorted(os.listdir(installed.parent))
    assert len(left) == 2 and left[0].startswith(".zentavo.new-"), left
    assert installed.read_bytes() == before
    release.route("/latest", b"1.2.0\n")
    r = upgrade(installed, pki)
    assert (r.returncode, r.stdout) == (0, b"Already up-to-date\n")
    assert os.listdir(installed.parent) == ["zentavo"]


@pytest.mark.parametrize("hop", ["latest", "asset", pytest.param("checksum", marks=linux_only(
    "the Windows program never asks for the checksum"))])
def test_redirect_from_https_to_http_is_refused(release, installed, pki, hop):
    asset = b"#!/bin/sh\necho plain\n"
    serve_release(release, "1.3.0", asset, sha256_line(asset))
    path = {"latest": "/latest", "asset": f"/dist/1.3.0/{ASSET}",
            "checksum": f"/dist/1.3.0/{ASSET}.sha256"}[hop]
    before = installed.read_bytes()
    with RecordingServer() as plain:
        plain.default = Answer(200, b"1.3.0\n")
        target = f"http://127.0.0.1:{plain.port}/plain"
        release.route(path, status=302, headers={"Location": target})
        r = upgrade(installed, pki)
        assert plain.requests == []
    prefix = {"latest": b"Error checking latest version: ",
              "asset": b"Failed to download binary: ",
              "checksum": b"Failed to install update: fetching checksum: "}[hop]
    assert r.stderr.startswith(prefix), r.stderr
    assert f"https://127.0.0.1:{RELEASE_PORT}{path}".encode() in r.stderr, r.stderr
    assert target.encode() in r.stderr, r.stderr
    assert r.stderr.count(b"\n") == 1
    assert r.returncode == 1
    assert installed.read_bytes() == before
    assert os.listdir(installed.parent) == ["zentavo"]


def endless_body(handler):
    """An answer with no length that would go on for a GiB: only a limit stops the client."""
    handler.send_response(200)
    handler.send_header("Connection", "close")
    handler.end_headers()
    chunk = b"\0" * (1 << 20)
    try:
        for _ in range(1024):
            handler.wfile.write(chunk)
    except OSError:
        pass
    handler.close_connection = True


@linux_only("peak memory is measured on the process itself, not on Wine")
def test_oversized_asset_is_refused_without_holding_it(release, installed, pki, tmp_path):
    release.route("/latest", b"1.3.0\n")
    release.route_handler(f"/dist/1.3.0/{ASSET}", endless_body)
    before = installed.read_bytes()
    rss = tmp_path / "rss"
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss), *command_for(str(installed)),
                        "upgrade"],
                       env={"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": pki[0]},
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert r.stdout == b"Upgrading zentavo from 1.2.0 to 1.3.0...\n"
    assert r.stderr.startswith(b"Failed to download binary: "), r.stderr
    assert b"256 MiB" in r.stderr, r.stderr
    assert r.returncode == 3
    # The download stops at the limit: peak memory stays near it, not near the GiB offered.
    assert int(rss.read_text().split()[-1]) < 384 * 1024
    assert installed.read_bytes() == before
    assert release.paths() == ["/latest", f"/dist/1.3.0/{ASSET}"]


@pytest.fixture
def installed_exe(tmp_path):
    """A copy of the Windows test build in a folder of its own."""
    exe = tmp_path / "bin" / "zentavo.exe"
    exe.parent.mkdir()
    shutil.copyfile(os.path.join(WINDOWS_BUILD_DIR, "zentavo_testhosts.exe"), exe)
    return exe


def upgrade_exe(exe, pki):
    return subprocess.run(["/usr/lib/wine/wine64", str(exe), "upgrade"], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=60,
                          env=wine_env({"SSL_CERT_FILE": pki[0]}))


@windows_only()
@pytest.mark.parametrize("redirect", [False, True], ids=["direct", "redirected"])
def test_windows_downloads_then_refuses_and_touches_nothing(release, mirror, installed_exe, pki,
                                                             redirect):
    asset = b"MZ new build" * 1000
    before = installed_exe.read_bytes()
    release.route("/latest", b"1.3.0\n")
    if redirect:
        mirror.route("/elsewhere", asset)
        release.route(f"/dist/1.3.0/{ASSET}", status=302,
                      headers={"Location": f"https://localhost:{mirror.port}/elsewhere"})
    else:
        release.route(f"/dist/1.3.0/{ASSET}", asset)
    r = upgrade_exe(installed_exe, pki)
    assert r.stdout == b"Upgrading zentavo from 1.2.0 to 1.3.0...\n"
    assert r.stderr == REFUSAL
    assert r.returncode == 1
    assert release.paths() == ["/latest", "/dist/1.3.0/zentavo-windows-amd64.exe"]
    assert mirror.paths() == (["/elsewhere"] if redirect else [])
    assert_no_client_headers(release.requests)
    assert installed_exe.read_bytes() == before
    assert os.listdir(installed_exe.parent) == ["zentavo.exe"]
