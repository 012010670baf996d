"""scripts/release.sh and the upgrade it feeds: the folder it writes, served over HTTPS as it
is, upgrades a build of this version; with a release key built in, only a release signed
with that key is installed.

The upgrading binaries are copies of the zentavo_testhosts builds (release host
127.0.0.1:29612): one without a key, one with the build folder's throwaway key.
"""
import hashlib
import json
import os
import shutil
import subprocess

import pytest

from conftest import PROGRAM_ASSET, linux_only, program_independent, run_zentavo
from release_peers import (ASSET, RELEASE_PORT, RELEASE_SCRIPT, ROOT, SIGNED_BIN,
                           TEST_RELEASE_KEY, TESTHOSTS_BIN, VERSION, Host, fake_executable,
                           make_ca, make_key, make_release, public_key_base64)

pytestmark = linux_only("release.sh and the upgrades it serves install the Linux program")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_ca(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture(scope="module")
def host(pki):
    h = Host(RELEASE_PORT, pki[1], pki[2])
    yield h
    h.close()


@pytest.fixture
def release(host):
    host.reset()
    return host


def install_copy(tmp_path, binary):
    folder = tmp_path / "bin"
    folder.mkdir()
    path = folder / "zentavo"
    shutil.copyfile(binary, path)
    os.chmod(path, 0o755)
    return path


def upgrade(binary, pki):
    return run_zentavo("upgrade", env={"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": pki[0]},
                       binary=str(binary), timeout=60)


def run_release(*args):
    return subprocess.run([RELEASE_SCRIPT, "--no-build", *args], capture_output=True, timeout=120)


@program_independent()
def test_folder_is_laid_out_as_the_release_host_serves_it(tmp_path):
    key = make_key(str(tmp_path / "release.pem"))
    site = make_release(str(tmp_path), "1.3.0", key=key)
    assets = {ASSET: "#!/bin/sh\necho 1.3.0\n",
              "zentavo-linux-arm64": "#!/bin/sh\n# linux-arm64\necho 1.3.0\n",
              "zentavo-windows-amd64.exe": "#!/bin/sh\n# windows-amd64\necho 1.3.0\n"}
    files = sorted(os.path.relpath(os.path.join(d, f), site)
                   for d, _, names in os.walk(site) for f in names)
    assert files == sorted(["dist/1.3.0/" + a + ext for a in assets for ext in ("", ".sha256", ".sig")] +
                           ["install.sh", "latest", "zentavo.json"])
    with open(os.path.join(site, "install.sh"), "rb") as f, \
            open(os.path.join(ROOT, "install.sh"), "rb") as g:
        assert f.read() == g.read()
    with open(os.path.join(site, "latest"), "rb") as f:
        assert f.read() == b"1.3.0\n"
    for name, content in assets.items():
        asset = os.path.join(site, "dist", "1.3.0", name)
        with open(asset, "rb") as f:
            data = f.read()
        assert data == content.encode()
        with open(asset + ".sha256", "rb") as f:
            assert f.read() == f"{hashlib.sha256(data).hexdigest()}  {name}\n".encode()
        assert os.path.getsize(asset + ".sig") == 64
        verified = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-inkey", key,
                                   "-in", asset, "-sigfile", asset + ".sig"],
                                  capture_output=True, timeout=30)
        assert verified.returncode == 0, (name, verified.stderr)


@program_independent()
def test_relative_paths_are_the_callers(tmp_path):
    make_key(str(tmp_path / "release.pem"))
    fake_executable(str(tmp_path / "build"), "1.5.0")
    r = subprocess.run([RELEASE_SCRIPT, "--no-build", "--key", "release.pem", "--build-dir", "build",
                        "--out", "site", "--windows-exe", "none", "--arm64-exe", "none"],
                       capture_output=True, timeout=120, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "site" / "dist" / "1.5.0" / (ASSET + ".sig")).exists()


@program_independent()
def test_windows_executable_is_taken_when_it_exists(tmp_path):
    build = tmp_path / "build"
    fake_executable(str(build), "1.4.0")
    exe = tmp_path / "zentavo.exe"
    exe.write_bytes(b"MZ windows build")
    r = run_release("--build-dir", str(build), "--out", str(tmp_path / "site"),
                    "--windows-exe", str(exe), "--arm64-exe", str(tmp_path / "none"),
                    "--host", "releases.example:8443")
    assert r.returncode == 0, r.stderr
    folder = tmp_path / "site" / "dist" / "1.4.0"
    digest = hashlib.sha256(b"MZ windows build").hexdigest()
    assert (folder / "zentavo-windows-amd64.exe").read_bytes() == b"MZ windows build"
    assert (folder / "zentavo-windows-amd64.exe.sha256").read_bytes() == (
        digest + "  zentavo-windows-amd64.exe\n").encode()
    assert (folder / ASSET).exists()

    # The Scoop manifest names that asset by its address on the host and its hash.
    manifest = json.loads((tmp_path / "site" / "zentavo.json").read_text())
    assert manifest["version"] == "1.4.0"
    assert manifest["url"] == "https://releases.example:8443/dist/1.4.0/zentavo-windows-amd64.exe"
    assert manifest["hash"] == digest
    assert manifest["bin"] == [["zentavo-windows-amd64.exe", "zentavo"]]


@program_independent()
def test_refusals(tmp_path):
    build = tmp_path / "build"
    fake_executable(str(build), "1.3.0")
    site = str(tmp_path / "site")
    common = ["--build-dir", str(build), "--out", site, "--windows-exe", str(tmp_path / "none"),
              "--arm64-exe", str(tmp_path / "none")]
    assert run_release(*common).returncode == 0
    # A published version is never overwritten.
    again = run_release(*common)
    assert again.returncode == 1
    assert b"already exists" in again.stderr
    # Only an Ed25519 key signs.
    subprocess.run(["openssl", "genpkey", "-algorithm", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-out", str(tmp_path / "ec.pem")],
                   check=True, capture_output=True, timeout=30)
    fake_executable(str(build), "1.3.1")
    r = run_release(*common, "--key", str(tmp_path / "ec.pem"))
    assert r.returncode == 1
    assert b"not an Ed25519 private key" in r.stderr
    # A version that is not plain never becomes a folder name.
    fake_executable(str(build), "1.3.0/../x")
    r = run_release(*common)
    assert r.returncode == 1
    assert b"unusable version" in r.stderr
    with open(os.path.join(site, "latest"), "rb") as f:
        assert f.read() == b"1.3.0\n"


@pytest.mark.parametrize("signed", [False, True], ids=["checksum", "signed"])
def test_end_to_end_upgrade_to_a_release_of_the_script(release, pki, tmp_path, signed):
    binary = install_copy(tmp_path, SIGNED_BIN if signed else TESTHOSTS_BIN)
    release.serve_folder(make_release(str(tmp_path), "1.3.0",
                                      key=TEST_RELEASE_KEY if signed else None))
    r = upgrade(binary, pki)
    # One comparison, so that a failure shows what the client said instead.
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Upgrading zentavo from 1.2.0 to 1.3.0...\nSuccessfully upgraded to 1.3.0\n", b"", 0)
    asked = ["/latest", f"/dist/1.3.0/{PROGRAM_ASSET}", f"/dist/1.3.0/{PROGRAM_ASSET}.sha256"]
    assert release.paths() == asked + ([f"/dist/1.3.0/{PROGRAM_ASSET}.sig"] if signed else [])
    assert os.listdir(binary.parent) == ["zentavo"]
    ran = subprocess.run([str(binary), "--version"], capture_output=True, timeout=30)
    assert ran.stdout == b"1.3.0\n"


def test_signed_build_refuses_what_its_key_did_not_sign(release, pki, tmp_path):
    binary = install_copy(tmp_path, SIGNED_BIN)
    before = binary.read_bytes()
    other_key = make_key(str(tmp_path / "other.pem"))
    assert public_key_base64(other_key) != public_key_base64(TEST_RELEASE_KEY)
    forged = b"#!/bin/sh\necho forged\n"
    cases = [
        # A release signed with another key.
        ("other-key", other_key, {},
         "bad signature: the download is not signed by this build's release key", 1),
        # The host swaps the asset and its checksum: the checksum passes, the signature not.
        ("tampered", TEST_RELEASE_KEY,
         {f"/dist/1.3.0/{PROGRAM_ASSET}": forged,
          f"/dist/1.3.0/{PROGRAM_ASSET}.sha256": hashlib.sha256(forged).hexdigest().encode() + b"\n"},
         "bad signature: the download is not signed by this build's release key", 1),
        # A signature the host does not serve is its failure; the others, refusals.
        ("missing", None, {}, "fetching signature: download failed with status code 404", 3),
        ("garbage", TEST_RELEASE_KEY, {f"/dist/1.3.0/{PROGRAM_ASSET}.sig": b"<html>no</html>\n"},
         "malformed signature file: not a 64-byte Ed25519 signature or its base64", 1),
    ]
    for name, key, overrides, cause, code in cases:
        release.reset()
        folder = tmp_path / name
        folder.mkdir()
        release.serve_folder(make_release(str(folder), "1.3.0", key=key))
        for path, body in overrides.items():
            release.route(path, body)
        r = upgrade(binary, pki)
        assert r.stdout == b"Upgrading zentavo from 1.2.0 to 1.3.0...\n", name
        assert r.stderr == f"Failed to install update: {cause}\n".encode(), name
        assert r.returncode == code, name
        assert binary.read_bytes() == before, name
        assert os.listdir(binary.parent) == ["zentavo"], name


def test_version_of_this_build_is_up_to_date(release, pki, tmp_path):
    binary = install_copy(tmp_path, SIGNED_BIN)
    release.serve_folder(make_release(str(tmp_path), VERSION, key=TEST_RELEASE_KEY))
    r = upgrade(binary, pki)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Already up-to-date\n", b"")
    assert release.paths() == ["/latest"]
