"""The run command through the built binary: option and path checks, and the request it sends."""
import asyncio
import json
import os
import threading

import pytest
import websockets

from conftest import WINDOWS, ZENTAVO_BIN, linux_only, run_zentavo, windows_only
from http_peers import SilentServer
from ws_peers import OP_TEXT, RawService

NIL = "00000000-0000-0000-0000-000000000000"

USAGE = (b"Usage of run:\n"
         b"  -g, --gpu string    GPU model (default \"GTX TITAN X\")\n"
         b"  -m, --mode string   Simulation mode (functional or cycle-accurate)"
         b" (default \"functional\")\n")


@pytest.fixture
def silent():
    with SilentServer() as service:
        yield service


class RecordingService:
    """A WebSocket service that records the first message of each connection and answers
    that the run is complete."""

    def __init__(self):
        self.messages = []
        self.paths = []
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        assert self._ready.wait(10), "websocket service did not start"

    async def _handler(self, ws, path):
        self.paths.append(path)
        self.messages.append(await ws.recv())
        await ws.send('{"status":"completed"}')
        try:
            await asyncio.wait_for(ws.wait_closed(), 5)
        except asyncio.TimeoutError:
            pass

    def _serve(self):
        asyncio.set_event_loop(self._loop)

        async def start():
            self._stop = asyncio.Event()
            async with websockets.serve(self._handler, "127.0.0.1", 0, max_size=None) as server:
                self.address = "127.0.0.1:%d" % server.sockets[0].getsockname()[1]
                self._ready.set()
                await self._stop.wait()

        self._loop.run_until_complete(start())

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


@pytest.fixture(scope="module")
def service():
    s = RecordingService()
    yield s
    s.close()


def run_in(cwd, *args, address, timeout=30, locale=None):
    env = {"ZENTAVO_SERVICE_URL": address}
    if locale:
        env["LC_ALL"] = locale
    old = os.getcwd()
    os.chdir(cwd)
    try:
        return run_zentavo(*args, extra_env=env, timeout=timeout,
                           binary=os.path.abspath(ZENTAVO_BIN))
    finally:
        os.chdir(old)


def submit(service, cwd, *args):
    """Runs `zentavo run args...` against the recording service; returns the request sent."""
    before = len(service.messages)
    result = run_in(cwd, "run", *args, address=service.address)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert len(service.messages) == before + 1
    assert service.paths[-1] == "/api/v1/ws/submit"
    return json.loads(service.messages[-1])


def files_of(request):
    return [(f["name"], f["content"]) for f in request["submission"]["files"]]


def write(root, rel, content="x"):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return path


ACCEPTED = ('accepted GPU models: "GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", '
            '"RTX 3070"')


# Before any path is looked at: these cases name files that do not exist.
@pytest.mark.parametrize("args, message", [
    ([], "at least one file or directory required"),
    (["-m", "cycle-accurate", "--gpu", "GV100"], "at least one file or directory required"),
    (["a.cu", "--mode"], "error: flag needs an argument: --mode"),
    (["a.cu", "-m"], "error: flag needs an argument: 'm' in -m"),
    (["--mode", "--gpu", "GV100", "a.cu"],
     'error: invalid mode "--gpu", allowed: functional | cycle-accurate'),
    (["--colour=red", "a.cu"], "error: unknown flag: --colour"),
    (["-x", "a.cu"], "error: unknown shorthand flag: 'x' in -x"),
    (["-xvf", "a.cu"], "error: unknown shorthand flag: 'x' in -xvf"),
    (["---mode", "a.cu"], "error: bad flag syntax: ---mode"),
    (["--mode=", "a.cu"], 'error: invalid mode "", allowed: functional | cycle-accurate'),
    (["-m", "Functional\t", "a.cu"],
     'error: invalid mode "Functional\\t", allowed: functional | cycle-accurate'),
    # Mode before GPU, GPU before the path count.
    (["-m", "FUNCTIONAL", "-g", "gv100", "a.cu"],
     'error: invalid mode "FUNCTIONAL", allowed: functional | cycle-accurate'),
    # The fixed line, the models run accepts, and the one meant when case, blanks and hyphens
    # are set aside.
    (["-g", "gv100"], "invalid gpu: gv100\n" + ACCEPTED + '\ndid you mean "GV100"?'),
    (["-g", " GV100", "a.cu"], "invalid gpu:  GV100\n" + ACCEPTED + '\ndid you mean "GV100"?'),
    (["--gpu=RTX-3070", "a.cu"], "invalid gpu: RTX-3070\n" + ACCEPTED + '\ndid you mean "RTX 3070"?'),
    (["-g", "rtx2060-SUPER", "a.cu"],
     "invalid gpu: rtx2060-SUPER\n" + ACCEPTED + '\ndid you mean "RTX 2060 Super"?'),
    (["-g", "Titan\tV", "a.cu"], "invalid gpu: Titan\tV\n" + ACCEPTED + '\ndid you mean "TITAN V"?'),
    (["-g", "H100", "a.cu"], "invalid gpu: H100\n" + ACCEPTED),
    (["-g", "GV1000", "a.cu"], "invalid gpu: GV1000\n" + ACCEPTED),
    (["--gpu=", "a.cu"], "invalid gpu: \n" + ACCEPTED),
    (["-g", " - ", "a.cu"], "invalid gpu:  - \n" + ACCEPTED),
])
def test_bad_command_line(tmp_path, silent, help_screen, args, message):
    result = run_in(tmp_path, "run", *args, address=silent.address)
    assert result.stderr == message.encode() + b"\n"
    assert result.stdout == help_screen
    assert result.returncode == 2
    assert not silent.was_contacted()


@pytest.mark.parametrize("args", [["-h"], ["a.cu", "--help"], ["--help=1"], ["-hx", "--mode"]])
def test_help_request(tmp_path, silent, help_screen, args):
    result = run_in(tmp_path, "run", *args, address=silent.address)
    assert result.stderr == USAGE + b"error: flag: help requested\n"
    assert result.stdout == help_screen
    assert result.returncode == 0
    assert not silent.was_contacted()


@linux_only("symbolic links, FIFOs and devices; Wine hides dangling links and shows a linked "
            "folder as a folder")
def test_path_and_read_failures(tmp_path, silent):
    write(tmp_path, "good.cu")
    (tmp_path / "hollow" / "a" / "b").mkdir(parents=True)
    (tmp_path / "empty").mkdir()
    write(tmp_path, "broken/ok.cu")
    os.symlink("nowhere", tmp_path / "broken" / "zz-dangling")
    write(tmp_path, "real/inner.cu")
    os.symlink("real", tmp_path / "dirlink")
    os.mkfifo(tmp_path / "fifo.cu")
    (tmp_path / "withfifo").mkdir()
    os.mkfifo(tmp_path / "withfifo" / "a.cu")
    (tmp_path / "withdev").mkdir()
    os.symlink("/dev/zero", tmp_path / "withdev" / "zero.cu")
    os.mkfifo(tmp_path / "clear\x1b[2J.cu")

    cases = [
        (["good.cu", "missing.cu"], "failed to expand paths: path not found: missing.cu"),
        (["./empty", "hollow"], "no files found"),
        # The walk keeps a dangling link; reading it fails, after good files were read.
        (["good.cu", "broken"],
         "failed to read file broken/zz-dangling: open broken/zz-dangling: "
         "no such file or directory"),
        # A link to a folder passes as a folder, but the walk does not follow it.
        (["dirlink"], "failed to read file dirlink: not a regular file"),
        # Devices and FIFOs are refused before any connection, not read or waited on.
        (["/dev/zero"], "failed to read file /dev/zero: not a regular file"),
        (["fifo.cu"], "failed to read file fifo.cu: not a regular file"),
        (["withfifo"], "failed to read file withfifo/a.cu: not a regular file"),
        (["withdev"], "failed to read file withdev/zero.cu: not a regular file"),
        # Local names in the client's own messages never carry an escape sequence raw.
        (["clear\x1b[2J.cu"], "failed to read file clear\\x1b[2J.cu: not a regular file"),
        (["title\x1b]0;x\x07.cu"],
         "failed to expand paths: path not found: title\\x1b]0;x\\x07.cu"),
    ]
    for args, message in cases:
        result = run_in(tmp_path, "run", *args, address=silent.address)
        assert (result.stderr, result.stdout, result.returncode) == \
            (message.encode() + b"\n", b"", 1), args
    assert not silent.was_contacted()


def test_missing_and_empty_paths(tmp_path, silent):
    write(tmp_path, "good.cu")
    (tmp_path / "hollow" / "a" / "b").mkdir(parents=True)
    (tmp_path / "empty").mkdir()
    for args, message in [
        (["good.cu", "missing.cu"], "failed to expand paths: path not found: missing.cu"),
        (["./empty", "hollow"], "no files found"),
    ]:
        result = run_in(tmp_path, "run", *args, address=silent.address)
        assert (result.stderr, result.stdout, result.returncode) == \
            (message.encode() + b"\n", b"", 1), args
    assert not silent.was_contacted()


@windows_only()
def test_walk_failure_names_the_entry_with_backslashes(tmp_path, silent):
    """A folder chain deeper than the system's path limit: the walk fails part way down and
    names the entry as the Windows program joined it."""
    segment = "d" * 200
    fd = os.open(tmp_path, os.O_RDONLY)
    os.mkdir("chain", dir_fd=fd)
    fds = [fd, os.open("chain", os.O_RDONLY, dir_fd=fd)]
    try:
        for _ in range(25):
            os.mkdir(segment, dir_fd=fds[-1])
            fds.append(os.open(segment, os.O_RDONLY, dir_fd=fds[-1]))
        result = run_in(tmp_path, "run", "chain", address=silent.address)
    finally:
        for f in fds:
            os.close(f)
    assert (result.stdout, result.returncode) == (b"", 1)
    assert result.stderr.startswith(b"failed to expand paths: failed to read directory chain: ")
    assert ("chain\\" + segment + "\\").encode() in result.stderr, result.stderr
    assert not silent.was_contacted()


def test_request_carries_options_and_files(tmp_path, service):
    write(tmp_path, "main.cu", "int main() {}\r\n// <é> & \"q\"\n")
    request = submit(service, tmp_path, "main.cu", "--mode", "cycle-accurate", "--gpu", "GV100")
    assert request == {
        "submissionId": NIL,
        "action": "run",
        "submission": {
            "id": NIL,
            "files": [{"name": "main.cu", "content": "int main() {}\r\n// <é> & \"q\"\n"}],
            "language": "cuda",
            "action": "",
            "accelerator": "GV100",
            "mode": "cycle-accurate",
            "userId": NIL,
            "public": False,
            "output": "",
            "status": "",
            "metrics": {},
        },
        "stdin": "",
    }

    defaults = submit(service, tmp_path, "main.cu")
    assert (defaults["submission"]["mode"], defaults["submission"]["accelerator"]) == \
        ("functional", "GTX TITAN X")


@pytest.mark.parametrize("form", [["-mcycle-accurate"], ["-m=cycle-accurate"],
                                  ["--mode=cycle-accurate"], ["--mode", "cycle-accurate"]])
def test_mode_value_forms(tmp_path, service, form):
    write(tmp_path, "k.cu")
    request = submit(service, tmp_path, *form, "k.cu", "-g", "RTX 2060 Super")
    assert request["submission"]["mode"] == "cycle-accurate"
    assert request["submission"]["accelerator"] == "RTX 2060 Super"


@linux_only("pseudo-files of /proc")
def test_files_that_report_no_size_are_sent_whole(tmp_path, service):
    request = submit(service, tmp_path, "/proc/version", "/proc/self/mounts")
    with open("/proc/version") as f:
        version = f.read()
    assert files_of(request)[0] == ("version", version)
    assert files_of(request)[1][0] == "mounts" and files_of(request)[1][1].endswith("\n")


def test_walk_order_duplicates_and_base_names(tmp_path, service):
    write(tmp_path, "proj/c.cu", "c")
    write(tmp_path, "proj/b.cu", "b")
    write(tmp_path, "proj/a/inner.cu", "inner")
    write(tmp_path, "proj/A.cu", "A")
    write(tmp_path, "other/b.cu", "other b")
    write(tmp_path, "-dash.cu", "dash")
    write(tmp_path, "real.cu", "through the link")
    os.symlink("../real.cu", tmp_path / "other" / "zlink.cu")

    request = submit(service, tmp_path, "proj", "other/", "proj/b.cu", "--", "-dash.cu")
    assert files_of(request) == [
        ("A.cu", "A"), ("inner.cu", "inner"), ("b.cu", "b"), ("c.cu", "c"),
        ("b.cu", "other b"), ("zlink.cu", "through the link"),
        ("b.cu", "b"), ("-dash.cu", "dash"),
    ]


def test_arguments_outside_the_ansi_code_page_arrive_intact(tmp_path, silent):
    """On Windows the arguments come from the wide command line, so a name in any script
    reaches the program as typed (the narrow argv would have '?' in its place)."""
    name = "missing-\u6838\u5fc3-\u00e9.cu"
    # Wine reads the Unix argv by the locale, as a terminal would hand it over.
    result = run_in(tmp_path, "run", name, address=silent.address, locale="C.UTF-8")
    assert (result.stdout, result.returncode) == (b"", 1)
    assert result.stderr == ("failed to expand paths: path not found: %s\n" % name).encode()


def test_more_files_than_are_held_open(tmp_path, service):
    """Past the files kept open at once, the rest are opened again when their turn comes."""
    names = ["f%03d.cu" % i for i in range(300)]
    for name in names:
        write(tmp_path, "many/" + name, "content of " + name)
    request = submit(service, tmp_path, "many")
    assert files_of(request) == [(name, "content of " + name) for name in names]


def data_frames_until_the_end(conn):
    """Every data frame the client sends until it ends the connection."""
    frames = []
    try:
        while True:
            frame = conn.recv_frame()
            if frame.opcode < 8:
                frames.append(frame)
    except (EOFError, OSError):
        return frames


def changed_after_opening(tmp_path, change, args):
    """Runs the client against a raw peer that, once the client has connected (its files are
    open and checked by then, none of them read), calls change() and only then answers the
    handshake; returns the result and the data frames received."""
    seen = {}

    def script(conn):
        change()
        conn.accept()
        seen["frames"] = data_frames_until_the_end(conn)
        if seen["frames"] and seen["frames"][-1].fin:
            conn.send_text('{"status":"completed"}')

    with RawService(script) as peer:
        result = run_in(tmp_path, "run", *args, address=peer.address)
        assert peer.done.wait(10), result.stderr
        assert not peer.errors, peer.errors
    return result, seen["frames"]


def test_file_cut_after_opening_fails_without_finishing_the_request(tmp_path):
    """A file that ends before the size it had when opened is no whole file: the run fails and
    the request is left unfinished (no final frame), so the service cannot take it for one."""
    # Windows names hold no control characters; the Windows program joins with a backslash.
    name, shown = ("b.cu", "sub\\b.cu") if WINDOWS else ("b\x1b[2J.cu", "sub/b\\x1b[2J.cu")
    write(tmp_path, "a.cu", "first file")
    cut = write(tmp_path, "sub/" + name, b"b" * (4 << 20))
    write(tmp_path, "c.cu", "never sent")

    result, frames = changed_after_opening(tmp_path, lambda: os.truncate(cut, 3 << 20),
                                           ["a.cu", "sub", "c.cu"])
    assert (result.stdout, result.returncode) == (b"", 1)
    assert result.stderr == ("failed to read file %s: read %s: the file ended after %d of the %d "
                             "bytes it had when opened\n" % (shown, shown, 3 << 20, 4 << 20)).encode()
    sent = b"".join(f.payload for f in frames)
    assert len(sent) > 1 << 20, "the request was under way when the file ended"
    assert b"first file" in sent and b"never sent" not in sent
    assert frames[0].opcode == OP_TEXT and not any(f.fin for f in frames)


def test_file_grown_after_opening_is_sent_as_it_was(tmp_path):
    grows = write(tmp_path, "a.cu", "int main() {}")

    def grow():
        with open(grows, "ab") as f:
            f.write(b" // added later")

    result, frames = changed_after_opening(tmp_path, grow, ["a.cu"])
    assert (result.stderr, result.returncode) == (b"", 0)
    assert frames[-1].fin
    request = json.loads(b"".join(f.payload for f in frames))
    assert files_of(request) == [("a.cu", "int main() {}")]


@linux_only("/proc/self/mem: a regular file that reports no size and fails its first read")
def test_read_error_fails_without_finishing_the_request(tmp_path):
    result, frames = changed_after_opening(tmp_path, lambda: None, ["/proc/self/mem"])
    assert (result.stdout, result.returncode) == (b"", 1)
    assert result.stderr == b"failed to read file /proc/self/mem: read /proc/self/mem: input/output error\n"
    assert not any(f.fin for f in frames)
