"""The install tree (staged with DESTDIR) and the Debian package: every file where it belongs
and nothing else, control fields that make a working install, a package that works once
unpacked. Nothing is installed into the machine's own folders."""
import gzip
import os
import re
import pathlib
import select
import shutil
import signal
import stat
import subprocess
import tempfile

import pytest

from conftest import ZENTAVO_BIN, linux_only, native_only, run_zentavo

pytestmark = [linux_only("the install rules and the Debian package are built for Linux"),
              native_only("the package is built, installed and run on this machine")]

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("ZENTAVO_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
SERVICE_SOURCES = os.path.join(SOURCE_DIR, "tools", "local-service")
ENV = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8"}

# Installed path (below the prefix) -> file in the source tree it is a copy of, or None.
FILES = {
    "bin/zentavo": None,
    "bin/zentavo-local-service": None,
    "share/man/man1/zentavo.1": "doc/zentavo.1",
    "share/bash-completion/completions/zentavo": "completions/zentavo.bash",
    "share/zsh/vendor-completions/_zentavo": "completions/_zentavo",
    "share/fish/vendor_completions.d/zentavo.fish": "completions/zentavo.fish",
    "share/doc/zentavo/copyright": "cmake/debian/copyright",
    "share/doc/zentavo/changelog.Debian.gz": None,
}
for name in os.listdir(SERVICE_SOURCES):
    if name.endswith(".py") or name == "README.md":
        FILES["share/zentavo/local-service/" + name] = "tools/local-service/" + name
# The simulator's kit, as the build gathers it but for Boost.Context, which comes from the system.
SIMULATOR_HEADERS = os.path.join(SOURCE_DIR, "simulator", "include")
for folder, _, names in os.walk(SIMULATOR_HEADERS):
    for name in names:
        header = os.path.relpath(os.path.join(folder, name), SIMULATOR_HEADERS)
        FILES["lib/zentavo/simulator/include/" + header] = "simulator/include/" + header
FILES["lib/zentavo/simulator/lib/libzsim.a"] = None
FILES["lib/zentavo/simulator/bin/zsim_cc.py"] = "simulator/driver/zsim_cc.py"
EXECUTABLES = {"bin/zentavo", "bin/zentavo-local-service"}

# A kernel's result, printed by the host: the installed service compiled and ran it.
KERNEL_PROGRAM = r"""#include <cstdio>
__global__ void square(int *v) { v[threadIdx.x] *= v[threadIdx.x]; }
int main() {
  int host[4] = {1, 2, 3, 4}, *dev;
  cudaMalloc(&dev, sizeof host);
  cudaMemcpy(dev, host, sizeof host, cudaMemcpyHostToDevice);
  square<<<1, 4>>>(dev);
  cudaMemcpy(host, dev, sizeof host, cudaMemcpyDeviceToHost);
  printf("squares %d %d %d %d\n", host[0], host[1], host[2], host[3]);
  return 0;
}
"""


def version():
    return run_zentavo("--version").stdout.decode().strip()


def files_below(root):
    found = set()
    for folder, _, names in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, n), root) for n in names)
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture
def open_tmp():
    """A temporary folder that every user can reach, as /usr is: the local service's sandbox
    refuses a kit that the user IDs it runs programs as cannot read (pytest's own folder is
    closed to them)."""
    path = tempfile.mkdtemp(prefix="zentavo-packaging-")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    shutil.rmtree(path)


def check_tree(usr, man_page, work):
    """The installed programs work: the client runs, and the launcher starts the local service,
    which the installed client can reach and which runs kernels in the simulator's kit
    installed with it (the environment names no build folder or kit)."""
    r = subprocess.run([os.path.join(usr, "bin", "zentavo"), "--version"], capture_output=True,
                       env=ENV, timeout=30)
    assert (r.returncode, r.stdout) == (0, version().encode() + b"\n")

    out = subprocess.run(["man", "--warnings", "-l", man_page], capture_output=True, text=True,
                         env=dict(ENV, MANWIDTH="80"), timeout=60)
    assert out.returncode == 0 and out.stderr == "" and "zentavo" in out.stdout

    r = subprocess.run([os.path.join(usr, "bin", "zentavo-local-service"), "--help"],
                       capture_output=True, env=ENV, timeout=30)
    assert r.returncode == 0 and r.stdout.startswith(b"usage: zentavo-local-service "), r.stdout

    service = subprocess.Popen([os.path.join(usr, "bin", "zentavo-local-service"), "--port", "0",
                                "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=ENV, start_new_session=True)
    try:
        ready, _, _ = select.select([service.stdout], [], [], 30)
        assert ready, "the local service did not start"
        line = service.stdout.readline().decode()
        address = re.fullmatch(r"listening on (127\.0\.0\.1:\d+)\n", line)
        assert address, (line, service.stderr.read1() if service.poll() is not None else b"")
        r = subprocess.run([os.path.join(usr, "bin", "zentavo"), "list-gpus"], capture_output=True,
                           env=dict(ENV, ZENTAVO_SERVICE_URL=address.group(1)), timeout=30)
        assert r.returncode == 0 and b"GV100" in r.stdout, r.stderr
        source = os.path.join(work, "square.cu")
        with open(source, "w") as f:
            f.write(KERNEL_PROGRAM)
        r = subprocess.run([os.path.join(usr, "bin", "zentavo"), "run", source],
                           capture_output=True, stdin=subprocess.DEVNULL, cwd=work,
                           env=dict(ENV, ZENTAVO_SERVICE_URL=address.group(1)), timeout=300)
        assert (r.returncode, r.stdout) == (0, b"squares 1 4 9 16\n"), r.stderr
        # Nothing is written next to the installed modules (a package removal would leave it).
        assert not os.path.exists(os.path.join(usr, "share", "zentavo", "local-service", "__pycache__"))
    finally:
        os.killpg(service.pid, signal.SIGTERM)
        service.wait(timeout=30)
        service.stdout.close()
        service.stderr.close()


def zsh_fpath():
    r = subprocess.run(["zsh", "-fc", "print -rl -- $fpath"], capture_output=True, text=True,
                       env=ENV, timeout=30, check=True)
    return set(r.stdout.split())


# The package's prefix, and /usr/local, where `cmake --install` puts things by default: the zsh
# completion goes where zsh looks for that prefix.
@pytest.mark.parametrize("prefix,zsh_dir", [("/usr", "vendor-completions"),
                                            ("/usr/local", "site-functions")])
def test_staged_install(open_tmp, prefix, zsh_dir):
    stage = open_tmp / "stage"
    r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], capture_output=True,
                       text=True, env=dict(ENV, DESTDIR=str(stage)), timeout=120)
    assert r.returncode == 0, r.stderr
    usr = stage / prefix.lstrip("/")
    files = {p.replace("/vendor-completions/", f"/{zsh_dir}/"): source
             for p, source in FILES.items()}
    assert files_below(stage) == {os.path.join(prefix.lstrip("/"), p) for p in files}
    assert f"{prefix}/share/zsh/{zsh_dir}" in zsh_fpath()
    for path, source in files.items():
        mode = stat.S_IMODE(os.stat(usr / path).st_mode)
        assert mode == (0o755 if path in EXECUTABLES else 0o644), path
        if source:
            assert read(usr / path) == read(os.path.join(SOURCE_DIR, source)), path
    check_tree(str(usr), str(usr / "share/man/man1/zentavo.1"), str(open_tmp))


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config",
                        os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                       capture_output=True, text=True, env=ENV, cwd=BUILD_DIR, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    path = out / f"zentavo_{version()}-1_{arch}.deb"
    assert path.exists(), os.listdir(out)
    return path


def control(deb):
    text = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    fields, last = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and last:
            fields[last] += "\n" + line
        else:
            last, _, value = line.partition(":")
            fields[last] = value.strip()
    return fields


def package_names(field):
    return {re.split(r"[\s(:]", alt.strip())[0] for part in field.split(",")
            for alt in part.split("|")}


def owner_of(library_path):
    """The package that ships a shared library, asked of dpkg by the paths it may know it as."""
    for path in (library_path, os.path.realpath(library_path)):
        for candidate in (path, path.replace("/usr/lib/", "/lib/", 1)):
            r = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
            if r.returncode == 0:
                return r.stdout.split(":")[0]
    raise AssertionError(f"no package ships {library_path}")


def test_control_fields(deb):
    fields = control(deb)
    assert fields["Package"] == "zentavo"
    assert fields["Version"] == version() + "-1"
    assert fields["Maintainer"]
    summary, *body = fields["Description"].split("\n")
    assert summary and body and all(line.startswith(" ") for line in body)
    assert ({"python3", "python3-websockets", "python3-seccomp", "bubblewrap", "g++",
             "libboost-context1.81-dev"} <= package_names(fields["Recommends"]))
    assert "nvidia-cuda-toolkit" in package_names(fields["Suggests"])

    # Every shared library the client loads, linked or opened at run time, comes from a
    # package it depends on.
    depends = package_names(fields["Depends"])
    assert "ca-certificates" in depends  # the trusted roots of HTTPS and WSS
    ldd = subprocess.run(["ldd", ZENTAVO_BIN], capture_output=True, text=True, check=True).stdout
    libraries = re.findall(r"=> (/\S+)", ldd)
    libraries.append(re.search(r"(/\S+/libcurl\.so\.4)\s*$",
                               subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True,
                                              text=True).stdout, re.M).group(1))
    for library in libraries:
        assert owner_of(library) in depends, library


def test_contents(deb, open_tmp):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    entries = {}
    for line in listing.splitlines():
        perms, owner, _, _, _, path = line.split(None, 5)
        entries[path] = (perms, owner)
    assert all(owner == "root/root" for _, owner in entries.values())
    files = {p[len("./usr/"):]: perms for p, (perms, _) in entries.items() if not perms.startswith("d")}
    expected = {("share/man/man1/zentavo.1.gz" if p.endswith(".1") else p) for p in FILES}
    assert set(files) == expected
    assert all(path.startswith("./usr/") for path in entries)
    for path, perms in files.items():
        assert perms == ("-rwxr-xr-x" if path in EXECUTABLES else "-rw-r--r--"), path

    # No maintainer scripts: the package creates nothing that its removal would leave behind.
    info = subprocess.run(["dpkg-deb", "-I", str(deb)], capture_output=True, text=True,
                          check=True).stdout
    members = set(re.findall(r"^\s+\d+ bytes,\s+\d+ lines\s+\*?\s*(\S+)", info, re.M))
    assert members <= {"control", "md5sums"}, members

    root = open_tmp / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=60)
    page = root / "usr/share/man/man1/zentavo.1.gz"
    assert gzip.decompress(read(page)) == read(os.path.join(SOURCE_DIR, "doc", "zentavo.1"))
    check_tree(str(root / "usr"), str(page), str(open_tmp))


def test_licence_and_debian_checker(deb, tmp_path):
    """The package carries its licence and change log as Debian wants them, and lintian, the
    checker every Debian packager runs, finds no error in it."""
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=60)
    doc = root / "usr/share/doc/zentavo"
    copyright_text = read(doc / "copyright").decode()
    assert copyright_text.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    licence = read(os.path.join(SOURCE_DIR, "LICENSE")).decode()
    # The same licence text as the repository's, in the file's indented form.
    body = [line.strip() for line in licence.split("\n\n", 2)[2].splitlines() if line.strip()]
    assert all(line in copyright_text for line in body)
    changelog = gzip.decompress(read(doc / "changelog.Debian.gz")).decode()
    assert changelog.startswith(f"zentavo ({version()}-1) ")

    r = subprocess.run(["lintian", "--no-tag-display-limit", str(deb)], capture_output=True,
                       text=True, timeout=300)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout


def test_client_only_build_has_no_tests(tmp_path):
    build = tmp_path / "client"
    r = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DZENTAVO_BUILD_TESTS=OFF"],
                       capture_output=True, text=True, env=ENV, timeout=300)
    assert r.returncode == 0, r.stderr
    targets = subprocess.run(["ninja", "-C", str(build), "-t", "targets", "all"],
                             capture_output=True, text=True, check=True, timeout=60).stdout
    built = {line.split(":")[0] for line in targets.splitlines()}
    assert "zentavo" in built
    assert not [t for t in built if re.search(r"_tests?\b|testhosts|gtest|fuzz", t)]
    assert not (build / "CTestTestfile.cmake").exists()
