"""One run over one WebSocket connection: check the request, compile, run, stream, report."""
import asyncio
import codecs
import json
import logging
import os
import signal
import time
import uuid

import websockets.exceptions

from process import Execution, StdinQueue

log = logging.getLogger("local-service")

MODES = ("functional", "cycle-accurate")
ACCELERATORS = ("GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", "RTX 3070")
# Room for the compiler's temporary files in its private /tmp.
COMPILE_TMP_SIZE = 1024 * 1024 * 1024


class RequestError(Exception):
    """A run request that cannot be served; the message is shown to the user."""


def check_file_name(name):
    if not isinstance(name, str) or name == "":
        raise RequestError("refused file name \"\": a file name must not be empty")
    if "/" in name or "\\" in name or ".." in name or "\0" in name:
        raise RequestError(f"refused file name {json.dumps(name)}: a file name must not hold "
                           "\"/\", \"\\\", \"..\" or NUL")


def parse_run_request(raw):
    """Returns (submission, [(name, content)]) after checking the whole request."""
    if isinstance(raw, bytes):
        raw = raw.decode("utf-8", "replace")
    try:
        req = json.loads(raw)
    except ValueError as exc:
        raise RequestError(f"the request is not valid JSON: {exc}") from None
    if not isinstance(req, dict) or req.get("action") != "run":
        raise RequestError("the first message must be a request with the action \"run\"")
    sub = req.get("submission")
    if not isinstance(sub, dict):
        raise RequestError("the run request holds no submission")
    if sub.get("language") != "cuda":
        raise RequestError(f"unsupported language {json.dumps(sub.get('language'))}; "
                           "only \"cuda\" is served")
    if sub.get("mode") not in MODES:
        raise RequestError(f"unknown mode {json.dumps(sub.get('mode'))}")
    if sub.get("accelerator") not in ACCELERATORS:
        raise RequestError(f"unknown GPU model {json.dumps(sub.get('accelerator'))}")
    files = sub.get("files")
    if not isinstance(files, list) or not files:
        raise RequestError("the submission holds no files")
    result, seen = [], set()
    for entry in files:
        if not isinstance(entry, dict) or not isinstance(entry.get("content"), str):
            raise RequestError("each file needs a \"name\" and a \"content\" string")
        name = entry.get("name")
        check_file_name(name)
        # Files of the same base name from different folders would overwrite each other.
        if name in seen:
            raise RequestError(f"two files are named {json.dumps(name)}; file names must be unique")
        seen.add(name)
        result.append((name, entry["content"]))
    if not any(name.endswith(".cu") for name, _ in result):
        raise RequestError("the submission holds no .cu file to compile")
    return sub, result


def describe_exit(code, what="program"):
    if code < 0:
        try:
            return f"{what} killed by signal {-code} ({signal.Signals(-code).name})"
        except ValueError:
            return f"{what} killed by signal {-code}"
    return f"{what} exited with code {code}"


def mib(size):
    return f"{size / (1024 * 1024):g} MiB"


class Submission:
    """One run. The service's objects it needs: cfg (limits, nvcc, notes) and sandbox."""

    def __init__(self, ws, cfg, sandbox, folder_factory):
        self.ws = ws
        self.cfg = cfg
        self.sandbox = sandbox
        self.make_folder = folder_factory
        self.id = str(uuid.uuid4())
        self.stdin = StdinQueue(cfg.stdin_limit)
        self.gone = asyncio.Event()
        self.send_lock = asyncio.Lock()
        self.decoders = {}

    async def send(self, status, type_, output):
        message = json.dumps({"submissionId": self.id, "status": status, "type": type_,
                              "output": output})
        async with self.send_lock:
            try:
                await self.ws.send(message)
            except websockets.exceptions.ConnectionClosed:
                self.gone.set()

    async def send_output(self, stream, data):
        decoder = self.decoders.setdefault(stream, codecs.getincrementaldecoder("utf-8")("replace"))
        text = decoder.decode(data)
        if text:
            await self.send("running", stream, text)

    async def flush_output(self):
        for stream, decoder in self.decoders.items():
            text = decoder.decode(b"", final=True)
            if text:
                await self.send("running", stream, text)
        self.decoders = {}

    async def finish(self, status, why):
        # The reason of a failure goes out as stderr so the user sees it; a completed run
        # stays quiet so its output can be piped as it is.
        log.info("run %s: final status %s (%s)", self.id, status, why)
        await self.send(status, "" if status == "completed" else "stderr", why + "\n")

    async def read_requests(self):
        """Queues stdin lines; sets `gone` when the client drops the connection."""
        try:
            async for raw in self.ws:
                try:
                    req = json.loads(raw)
                except ValueError:
                    continue
                if (isinstance(req, dict) and req.get("action") == "stdin"
                        and str(req.get("submissionId")).lower() == self.id
                        and isinstance(req.get("stdin"), str)):
                    await self.stdin.put(req["stdin"].encode("utf-8", "replace") + b"\n")
        except websockets.exceptions.ConnectionClosed:
            pass
        self.gone.set()

    async def serve(self):
        try:
            raw = await self.ws.recv()
        except websockets.exceptions.ConnectionClosed:
            return
        await self.send("running", "", "")
        try:
            sub, files = parse_run_request(raw)
        except RequestError as exc:
            await self.finish("error", str(exc))
            return
        size = sum(len(content.encode("utf-8", "replace")) for _, content in files)
        log.info("run %s: request: mode %s, GPU %s, %d file(s), %d bytes", self.id,
                 sub["mode"], json.dumps(sub["accelerator"]), len(files), size)
        for note in self.cfg.run_notes:
            await self.send("running", "stderr", note + "\n")
        if not self.sandbox.usable:
            await self.finish("error", f"this service cannot run programs safely: "
                              f"{self.sandbox.problem}. Install bubblewrap "
                              "(scripts/install-deps.sh) or restart the service with "
                              "--no-sandbox to run programs without a sandbox")
            return
        try:
            folder = self.make_folder()
        except OSError as exc:
            await self.finish("error", f"could not make a folder for the run: {exc.strerror}")
            return
        reader = asyncio.create_task(self.read_requests())
        # A reader held back by pending input does not see the connection end; this does
        # (at least when the service closes it on its way down).
        closed = asyncio.create_task(self.ws.wait_closed())
        closed.add_done_callback(lambda _: self.gone.set())
        try:
            result = await self.build_and_run(folder, files)
        finally:
            # Removed before the final status, so a client that saw it finds nothing left.
            folder.remove()
            reader.cancel()
            closed.cancel()
        if result is None:
            log.info("run %s: the client left; program stopped", self.id)
        else:
            await self.finish(*result)

    async def execute(self, what, argv, folder, cwd, limits, tmp_size, env, interactive,
                      wall_limit):
        """Runs one phase; returns (outcome, code) as Execution.wait does, with the code
        already turned into the command's own exit code, or ("unstartable", why)."""
        spawn = self.sandbox.spawn(argv, folder, cwd, limits, tmp_size)
        start = time.monotonic()
        try:
            execution = Execution(spawn, env, self.send_output,
                                  self.stdin if interactive else None, self.cfg.output_limit)
        except OSError as exc:
            return "unstartable", f"cannot start {spawn.argv[0]}: {exc.strerror}"
        outcome, code = await execution.wait(wall_limit, self.gone)
        await self.flush_output()
        if code is not None:
            code = self.sandbox.exit_code(code)
        log.info("run %s: %s: %.2f s, %s", self.id, what, time.monotonic() - start,
                 describe_exit(code, what) if outcome == "exited" else outcome.replace("_", " "))
        return outcome, code

    def base_env(self, folder):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "HOME": self.sandbox.path_of(folder, "src"),
               "TMPDIR": "/tmp" if self.sandbox.enabled else self.sandbox.path_of(folder, "tmp")}
        if "LD_LIBRARY_PATH" in os.environ:
            env["LD_LIBRARY_PATH"] = os.environ["LD_LIBRARY_PATH"]
        return env

    async def build_and_run(self, folder, files):
        """Returns the final (status, why), or None when the client left."""
        cfg = self.cfg
        try:
            folder.write(files)
        except OSError as exc:
            return "error", f"could not store the submission: {exc.strerror}"
        if cfg.nvcc is None:
            return "error", f"cannot compile: {cfg.cuda_version_problem}"
        program = self.sandbox.path_of(folder, "out", "program")
        # "./" keeps a file name that starts with "-" from being read as an option.
        sources = ["./" + name for name, _ in files if name.endswith(".cu")]
        outcome, code = await self.execute(
            "nvcc", [cfg.nvcc, "-o", program, *sources], folder, "src", cfg.compile_limits,
            COMPILE_TMP_SIZE, self.base_env(folder), False, cfg.compile_time_limit)
        if self.gone.is_set():
            return None
        if outcome == "unstartable":
            return "error", code
        if outcome == "timeout" or code == -signal.SIGXCPU:
            return "timeout", (f"compilation exceeded the time limit of "
                               f"{cfg.compile_time_limit:g} s")
        if outcome == "output_limit":
            return "compile_error", (f"compilation failed: compiler output exceeded "
                                     f"{cfg.output_limit} bytes")
        if code != 0 or not os.path.isfile(os.path.join(folder.path, "out", "program")):
            why = describe_exit(code, "nvcc") if code != 0 else "nvcc produced no program"
            return "compile_error", "compilation failed: " + why

        outcome, code = await self.execute(
            "program", [program], folder, "src", cfg.run_limits, cfg.run_limits.file_size,
            self.base_env(folder), True, cfg.wall_time_limit)
        if self.gone.is_set():
            return None
        if outcome == "unstartable":
            return "error", code
        if outcome == "timeout":
            return "timeout", (f"wall-clock limit of {cfg.wall_time_limit:g} s exceeded; "
                               "program stopped")
        if outcome == "output_limit":
            return "failed", (f"output limit of {cfg.output_limit} bytes exceeded; "
                              "program stopped")
        if code == -signal.SIGXCPU:
            return "timeout", (f"CPU time limit of {cfg.run_limits.cpu_seconds:g} s exceeded; "
                               "program stopped")
        if code == -signal.SIGXFSZ:
            return "failed", (describe_exit(code) + ": it exceeded the file size limit of "
                              + mib(cfg.run_limits.file_size))
        return ("completed" if code == 0 else "failed"), describe_exit(code)
