"""The release host and the installed copy that the upgrade tests work on: a throwaway CA, the
release host on its fixed port and a mirror, a copy of the test build in a folder of its own."""
import hashlib
import os
import shutil
import tempfile

import pytest

from conftest import PROGRAM_ASSET as ASSET, run_zentavo
from release_peers import RELEASE_PORT, TESTHOSTS_BIN, Host, make_ca


@pytest.fixture(scope="module")
def pki():
    folder = tempfile.mkdtemp(prefix="zentavo-upgrade-ca-")
    os.chmod(folder, 0o755)  # readable by an unprivileged user in the read-only folder test
    yield make_ca(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def hosts(pki):
    _, cert, key = pki
    release = Host(RELEASE_PORT, cert, key)
    mirror = Host(0, cert, key)
    yield release, mirror
    release.close()
    mirror.close()


@pytest.fixture
def release(hosts):
    for h in hosts:
        h.reset()
    return hosts[0]


@pytest.fixture
def mirror(hosts, release):
    return hosts[1]


@pytest.fixture
def installed(tmp_path):
    """A copy of the test build in a folder of its own; yields its path."""
    path = tmp_path / "bin" / "zentavo"
    path.parent.mkdir()
    shutil.copyfile(TESTHOSTS_BIN, path)
    os.chmod(path, 0o755)
    return path


def upgrade(binary, pki, trust=True):
    env = {"PATH": "/usr/bin:/bin"}
    if trust:
        env["SSL_CERT_FILE"] = pki[0]
    return run_zentavo("upgrade", env=env, binary=str(binary))


def serve_release(release, latest, asset, checksum_file):
    release.route("/latest", latest.encode() + b"\n")
    release.route(f"/dist/{latest}/{ASSET}", asset)
    if checksum_file is not None:
        release.route(f"/dist/{latest}/{ASSET}.sha256", checksum_file)


def sha256_line(data):
    return f"{hashlib.sha256(data).hexdigest()}  {ASSET}\n".encode()


def assert_no_client_headers(requests):
    assert requests
    for path, headers in requests:
        assert "x-cli-version" not in headers, path
        assert "accept" not in headers, path
