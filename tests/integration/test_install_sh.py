"""install.sh against a local HTTPS release host serving a scripts/release.sh folder.

Each run gets a fresh HOME and a PATH of its own that holds only the tools the test grants
(links in a folder), so a missing tool is simply one not linked. curl and wget trust the
throwaway CA through their own settings (CURL_CA_BUNDLE, a wgetrc).
"""
import hashlib
import os
import shutil
import subprocess

import pytest

from conftest import program_independent
from http_peers import Answer, RecordingServer
from release_peers import ASSET, ROOT, Host, make_ca, make_key, make_release, public_key_base64

pytestmark = program_independent()

INSTALL_SH = os.path.join(ROOT, "install.sh")
BASE_TOOLS = ["sh", "uname", "mktemp", "rm", "tr", "sed", "grep", "wc", "cat", "tail", "cp",
              "mkdir", "chmod", "mv"]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_ca(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture(scope="module")
def signing_key(tmp_path_factory):
    return make_key(str(tmp_path_factory.mktemp("key") / "release.pem"))


@pytest.fixture(scope="module")
def site(tmp_path_factory, signing_key):
    return make_release(str(tmp_path_factory.mktemp("release")), "1.3.0", key=signing_key)


@pytest.fixture(scope="module")
def server(pki):
    h = Host(0, pki[1], pki[2])
    yield h
    h.close()


@pytest.fixture
def host(server, site):
    server.reset()
    server.serve_folder(site)
    return server


def tools_folder(path, downloader="curl", hasher="sha256sum", openssl=True, machine=None):
    """A folder of links to the base tools and the chosen ones (None: left out). machine,
    a (uname -s, uname -m) pair, puts a uname in place that answers as that machine would."""
    path.mkdir()
    chosen = BASE_TOOLS + [t for t in (downloader, hasher) if t]
    if openssl:
        chosen.append("openssl")
    for tool in chosen:
        if tool == "uname" and machine:
            system, processor = machine
            (path / tool).write_text(
                f'#!/bin/sh\ncase "$1" in -s) echo {system} ;; -m) echo {processor} ;; *) exit 2 ;; esac\n')
            os.chmod(path / tool, 0o755)
        else:
            os.symlink(shutil.which(tool), path / tool)
    return str(path)


def install(tmp_path, host, pki, path_extra=(), **kw):
    """Runs install.sh with a fresh HOME; returns (completed process, HOME)."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    wgetrc = tmp_path / "wgetrc"
    wgetrc.write_text(f"ca_certificate = {pki[0]}\n")
    tools = tools_folder(tmp_path / "tools", **{k: v for k, v in kw.items() if k != "env"})
    env = {"HOME": str(home), "PATH": ":".join([tools, *path_extra]),
           "ZENTAVO_RELEASE_HOST": host.address, "CURL_CA_BUNDLE": pki[0], "WGETRC": str(wgetrc)}
    env.update(kw.get("env", {}))
    r = subprocess.run(["/bin/sh", INSTALL_SH], env=env, capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return r, home


def tree(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder)
                  for d, dirs, files in os.walk(folder) for n in dirs + files)


@pytest.mark.parametrize("downloader,hasher", [("curl", "sha256sum"), ("wget", "shasum")])
def test_fresh_home_gets_zentavo_and_advice_on_path(tmp_path, host, pki, downloader, hasher):
    r, home = install(tmp_path, host, pki, downloader=downloader, hasher=hasher)
    assert r.returncode == 0, r.stderr
    target = home / ".local" / "bin" / "zentavo"
    assert r.stdout.decode().splitlines() == [
        f"Installed zentavo 1.3.0 as {target}",
        f"{target.parent} is not on your PATH. To run zentavo by name, add this line to your",
        "shell's start-up file (~/.profile, ~/.bashrc or ~/.zshrc) and open a new terminal:",
        f'  export PATH="{target.parent}:$PATH"',
    ]
    assert tree(home) == [".local", ".local/bin", ".local/bin/zentavo"]
    assert os.stat(target).st_mode & 0o777 == 0o755
    ran = subprocess.run([str(target)], capture_output=True, timeout=30)
    assert ran.stdout == b"1.3.0\n"
    assert host.paths() == ["/latest", f"/dist/1.3.0/{ASSET}", f"/dist/1.3.0/{ASSET}.sha256"]


@pytest.mark.parametrize("machine,asset,installed", [
    (("Linux", "aarch64"), "zentavo-linux-arm64", "zentavo"),
    (("Linux", "arm64"), "zentavo-linux-arm64", "zentavo"),
    (("MINGW64_NT-10.0", "x86_64"), "zentavo-windows-amd64.exe", "zentavo.exe"),
    (("MSYS_NT-10.0-19045", "x86_64"), "zentavo-windows-amd64.exe", "zentavo.exe"),
])
def test_each_machine_gets_its_own_asset(tmp_path, host, pki, site, machine, asset, installed):
    r, home = install(tmp_path, host, pki, machine=machine)
    assert r.returncode == 0, r.stderr
    target = home / ".local" / "bin" / installed
    assert r.stdout.decode().splitlines()[0] == f"Installed zentavo 1.3.0 as {target}"
    assert tree(home) == [".local", ".local/bin", f".local/bin/{installed}"]
    with open(os.path.join(site, "dist", "1.3.0", asset), "rb") as f:
        assert target.read_bytes() == f.read()
    assert host.paths() == ["/latest", f"/dist/1.3.0/{asset}", f"/dist/1.3.0/{asset}.sha256"]


@pytest.mark.parametrize("machine,message", [
    (("Darwin", "arm64"), "no release for Darwin: releases are for Linux and Windows"),
    (("Linux", "riscv64"), "no release for the riscv64 processor: releases are for x86-64 and AArch64"),
    (("MINGW64_NT-10.0", "aarch64"), "no release for Windows on AArch64"),
])
def test_machines_without_a_release_are_told_so(tmp_path, host, pki, machine, message):
    r, home = install(tmp_path, host, pki, machine=machine)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == f"install.sh: {message}\n".encode()
    assert host.paths() == [] and tree(home) == []


def test_installer_served_by_the_release_host_runs_from_a_pipe(tmp_path, host, pki):
    host.route("/latest", b" 1.3.0\t\r\n\n")  # white space around the version is dropped
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "ZENTAVO_RELEASE_HOST": host.address,
           "CURL_CA_BUNDLE": pki[0]}
    r = subprocess.run(["sh", "-c", f"curl -fsSL https://{host.address}/install.sh | sh"],
                       env=env, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"Installed zentavo 1.3.0 as {home}/.local/bin/zentavo\n".encode())
    assert host.paths()[0] == "/install.sh"


def test_folder_on_path_replaces_the_old_file_and_gives_no_advice(tmp_path, host, pki):
    folder = tmp_path / "opt bin"
    folder.mkdir()
    (folder / "zentavo").write_bytes(b"old\n")
    # The release host may also be named as an https address.
    r, home = install(tmp_path, host, pki, path_extra=[str(folder)],
                      env={"ZENTAVO_INSTALL_DIR": str(folder),
                           "ZENTAVO_RELEASE_HOST": f"HTTPS://{host.address}/"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"Installed zentavo 1.3.0 as {folder}/zentavo\n".encode()
    assert os.listdir(folder) == ["zentavo"]
    assert (folder / "zentavo").read_bytes() == b"#!/bin/sh\necho 1.3.0\n"
    assert tree(home) == []


def test_signature_is_checked_when_a_key_is_given(tmp_path, host, pki, signing_key):
    r, home = install(tmp_path, host, pki,
                      env={"ZENTAVO_RELEASE_PUBKEY": public_key_base64(signing_key)})
    assert r.returncode == 0, r.stderr
    assert host.paths()[-1] == f"/dist/1.3.0/{ASSET}.sig"
    assert (home / ".local" / "bin" / "zentavo").exists()


def forged(host):
    body = b"#!/bin/sh\necho forged\n"
    host.route(f"/dist/1.3.0/{ASSET}", body)
    host.route(f"/dist/1.3.0/{ASSET}.sha256", hashlib.sha256(body).hexdigest().encode() + b"\n")


def other_key_sig(host, tmp_path):
    other = make_key(str(tmp_path / "other.pem"))
    asset = tmp_path / "asset"
    asset.write_bytes(b"#!/bin/sh\necho 1.3.0\n")
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", other, "-in", str(asset)],
                         check=True, capture_output=True, timeout=30).stdout
    host.route(f"/dist/1.3.0/{ASSET}.sig", sig)


@pytest.mark.parametrize("case", ["checksum mismatch", "forged with checksum", "other key",
                                  "missing signature", "not plain version", "two versions",
                                  "missing downloader", "missing hasher", "missing openssl"])
def test_refusals_install_nothing(tmp_path, host, pki, signing_key, case):
    key = {"ZENTAVO_RELEASE_PUBKEY": public_key_base64(signing_key)}
    setups = {
        "checksum mismatch": (lambda: host.route(f"/dist/1.3.0/{ASSET}.sha256",
                                                 b"0" * 64 + b"  " + ASSET.encode() + b"\n"),
                              {}, {}, "checksum mismatch: the release states " + "0" * 64),
        "forged with checksum": (lambda: forged(host), key, {}, "bad signature"),
        "other key": (lambda: other_key_sig(host, tmp_path), key, {}, "bad signature"),
        "missing signature": (lambda: host.route(f"/dist/1.3.0/{ASSET}.sig", status=404), key, {},
                              f"could not download https://{host.address}/dist/1.3.0/{ASSET}.sig"),
        "not plain version": (lambda: host.route("/latest", b"../../evil\n"), {}, {},
                              "the release host did not answer with a plain version"),
        "two versions": (lambda: host.route("/latest", b" 1.3.0 \r\n1.3.1\n"), {}, {},
                         "the release host did not answer with a plain version"),
        "missing downloader": (lambda: None, {}, {"downloader": None}, "needs curl or wget"),
        "missing hasher": (lambda: None, {}, {"hasher": None}, "needs sha256sum or shasum"),
        "missing openssl": (lambda: None, key, {"openssl": False}, "needs openssl"),
    }
    setup, env, tools, message = setups[case]
    setup()
    r, home = install(tmp_path, host, pki, env=env, **tools)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.startswith(b"install.sh: " + message.encode()), r.stderr
    assert r.stderr.count(b"\n") == 1, r.stderr
    assert tree(home) == []  # nothing is created before every check has passed


@pytest.mark.parametrize("downloader", ["curl", "wget"])
def test_redirect_to_plain_http_is_refused(tmp_path, host, pki, downloader):
    with RecordingServer() as plain:
        plain.route(f"/{ASSET}", Answer(200, b"#!/bin/sh\necho plain\n"))
        host.route(f"/dist/1.3.0/{ASSET}", status=302,
                   headers={"Location": f"http://127.0.0.1:{plain.port}/{ASSET}"})
        r, home = install(tmp_path, host, pki, downloader=downloader)
    assert r.returncode == 1
    assert r.stderr == (f"install.sh: refused a redirect of https://{host.address}/dist/1.3.0/"
                        f"{ASSET} to an address that is not HTTPS\n").encode()
    assert tree(home) == []


@pytest.mark.parametrize("value", ["http://127.0.0.1:1", "ftp://x", "a b", "host/path"])
def test_release_host_must_be_https(tmp_path, host, pki, value):
    r, home = install(tmp_path, host, pki, env={"ZENTAVO_RELEASE_HOST": value})
    assert r.returncode == 1
    assert r.stderr.startswith(b"install.sh: ZENTAVO_RELEASE_HOST must be host[:port]")
    assert host.paths() == []


def test_shellcheck_passes():
    r = subprocess.run(["shellcheck", INSTALL_SH, os.path.join(ROOT, "scripts", "release.sh")],
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stdout.decode()
