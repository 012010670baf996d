"""One run over one WebSocket connection: check the request, compile, run, stream, report."""
import asyncio
import codecs
import json
import logging
import os
import signal
import stat
import time
import uuid

import websockets.exceptions

from process import Execution, StdinQueue
from sandbox import SANDBOX_FOLDER, Sandbox

log = logging.getLogger("local-service")

MODES = ("functional", "cycle-accurate")
ACCELERATORS = ("GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", "RTX 3070")
# Each file is copied into the sandbox through a descriptor of its own.
MAX_FILES = 1000
# How much of the compiler's output is kept to tell which limit made it fail.
COMPILER_TEXT_KEPT = 256 * 1024
NOTE = "local service: "
SIMULATOR_NOTE = {
    "functional": ("kernels run in a functional simulation on the CPU with the properties of "
                   "the {gpu} and no timing model"),
    "cycle-accurate": ("kernels run in a functional simulation on the CPU with the properties "
                       "of the {gpu}; timing is not modelled, so mode \"cycle-accurate\" runs "
                       "functionally here"),
}
SIMULATOR_SOURCES = (".cu", ".cpp", ".cc", ".cxx", ".c")
PYTHON = "/usr/bin/python3"
# What compilers say when a limit stops them. nvcc itself reports a host compiler it could
# not start (no process left, or no memory for it) only as "Failed to preprocess host
# compiler properties".
MEMORY_WORDS = ("out of memory", "Out of memory", "Cannot allocate memory", "bad_alloc",
                "memory exhausted")
PROCESS_WORDS = ("Resource temporarily unavailable", "Cannot fork", "cannot fork",
                 "Failed to preprocess host compiler properties")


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
    if len(result) > MAX_FILES:
        raise RequestError(f"the submission holds {len(result)} files; at most {MAX_FILES} "
                           "are served")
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


def on_disk(size):
    """What a file of `size` bytes takes in a memory file system (whole pages)."""
    return -(-size // 4096) * 4096


def program_made(folder):
    try:
        st = os.lstat(os.path.join(folder.path, "out", "program"))
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and st.st_size > 0


def filled(full, limits, compiling, who):
    """Why a command (`who`) hit a limit, from the file systems it left full, or None."""
    if not full:
        return None
    path = SANDBOX_FOLDER if SANDBOX_FOLDER in full else full[0]
    if path == SANDBOX_FOLDER:
        return (f"{who} filled its folder {SANDBOX_FOLDER}, which holds at most "
                f"{mib(limits.disk)} (the disk limit, --disk-limit)")
    flag = "the disk limit, --disk-limit" if compiling else "--file-size-limit"
    return f"{who} filled {path}, which holds at most {mib(limits.tmp)} ({flag})"


def compile_limit_reason(code, full, text, limits):
    """Which limit most likely made a failed compile fail, or None: the compilers' own
    messages say little (nvcc's "Failed to preprocess host compiler properties" when it
    could not start the host compiler)."""
    why = filled(full, limits, True, "the compiler")
    if why:
        return why
    # A compiler removes its temporary files as it fails: the file system is no longer full.
    if "No space left on device" in text and limits.disk:
        return (f"the compiler ran out of room: its folder {SANDBOX_FOLDER} and its /tmp hold "
                f"at most {mib(limits.disk)} each (the disk limit, --disk-limit)")
    if code == -signal.SIGXFSZ or "File too large" in text:
        return (f"the compiler reached the file size limit of {mib(limits.file_size)} "
                "(the largest file a compile may write)")
    if any(words in text for words in MEMORY_WORDS) and limits.address_space:
        return (f"the compiler ran out of memory: each compiler process may use at most "
                f"{mib(limits.address_space)} (--compile-memory-limit)")
    if any(words in text for words in PROCESS_WORDS) and limits.processes:
        return (f"the compiler could not start a process: it may have at most "
                f"{limits.processes} processes at once (--process-limit)")
    return None


class Submission:
    """One run. The service's objects it needs: cfg (limits, nvcc, notes) and sandbox."""

    def __init__(self, ws, cfg, sandbox, slots, folder_factory):
        self.ws = ws
        self.cfg = cfg
        self.sandbox = sandbox
        self.slots = slots
        self.make_folder = folder_factory
        self.compiler_text = None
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
            if self.compiler_text is not None:
                self.compiler_text = (self.compiler_text + text)[-COMPILER_TEXT_KEPT:]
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
        if self.cfg.use_simulator:
            text = SIMULATOR_NOTE[sub["mode"]].format(gpu=sub["accelerator"])
            await self.send("running", "stderr", NOTE + text + "\n")
        for note in self.cfg.run_notes:
            await self.send("running", "stderr", note + "\n")
        if self.sandbox.enabled and self.cfg.run_limits.disk and size > self.cfg.run_limits.disk:
            await self.finish("error", f"the submission's files ({mib(size)}) do not fit the "
                              f"disk limit of {mib(self.cfg.run_limits.disk)} (--disk-limit)")
            return
        if not self.sandbox.usable:
            cure = f". {self.sandbox.cure}" if self.sandbox.cure else ""
            await self.finish("error", f"this service cannot run programs safely: "
                              f"{self.sandbox.problem}{cure}")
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
            result = await self.build_and_run(folder, files, sub)
        finally:
            # Removed before the final status, so a client that saw it finds nothing left.
            folder.remove()
            reader.cancel()
            closed.cancel()
        if result is None:
            log.info("run %s: the client left; program stopped", self.id)
        else:
            await self.finish(*result)

    async def execute(self, what, argv, folder, limits, compiling, env, wall_limit):
        """Runs one phase; returns (outcome, code, full) with outcome and code as
        Execution.wait gives them, the code already turned into the command's own exit code,
        and `full` the file systems it left full; or ("unstartable", why, [])."""
        try:
            spawn = self.sandbox.spawn(argv, folder, limits, compiling)
        except OSError as exc:
            return "unstartable", f"cannot prepare the sandbox: {exc.strerror}", []
        start = time.monotonic()
        try:
            execution = Execution(spawn, env, self.send_output,
                                  None if compiling else self.stdin, self.cfg.output_limit)
        except OSError as exc:
            Sandbox.read_report(spawn)
            return "unstartable", f"cannot start {spawn.argv[0]}: {exc.strerror}", []
        finally:
            spawn.close()
        try:
            outcome, code = await execution.wait(wall_limit, self.gone)
        finally:
            full = Sandbox.read_report(spawn)
        await self.flush_output()
        if code is not None:
            code = self.sandbox.exit_code(code)
        log.info("run %s: %s: %.2f s, %s%s", self.id, what, time.monotonic() - start,
                 describe_exit(code, what) if outcome == "exited" else outcome.replace("_", " "),
                 "".join(f", {path} full" for path in full))
        return outcome, code, full

    async def compile_slot(self):
        """Waits for a compile slot, saying so in one line when it must; True once it holds
        one, False when the client left first."""
        slots = self.slots
        turn, ahead = slots.request()
        gone = asyncio.ensure_future(self.gone.wait())
        try:
            if not turn.done():
                log.info("run %s: waiting for a compile slot (%d ahead)", self.id, ahead)
                await self.send("running", "stderr",
                                f"{NOTE}waiting for a compile slot ({ahead} ahead; at most "
                                f"{slots.count} compile{'s' if slots.count != 1 else ''} at "
                                "once)\n")
                await asyncio.wait({turn, gone}, return_when=asyncio.FIRST_COMPLETED)
        except BaseException:
            slots.give_up(turn)
            raise
        finally:
            gone.cancel()
        if not turn.done() or self.gone.is_set():
            slots.give_up(turn)
            return False
        return True

    def base_env(self, folder):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "HOME": self.sandbox.path_of(folder, "src"),
               "TMPDIR": "/tmp" if self.sandbox.enabled else self.sandbox.path_of(folder, "tmp")}
        if "LD_LIBRARY_PATH" in os.environ:
            env["LD_LIBRARY_PATH"] = os.environ["LD_LIBRARY_PATH"]
        return env

    async def build_and_run(self, folder, files, sub):
        """Returns the final (status, why), or None when the client left."""
        cfg = self.cfg
        try:
            folder.write(files)
        except OSError as exc:
            return "error", f"could not store the submission: {exc.strerror}"
        program = self.sandbox.path_of(folder, "out", "program")
        env = self.base_env(folder)
        if cfg.use_simulator:
            if cfg.kit is None:
                return "error", ("cannot compile: the functional simulator is not built "
                                 "(scripts/build.sh builds it into build/simulator/kit)")
            compiler = "the compiler"
            # Every source is compiled and linked into one program, as nvcc *.cu *.cpp would.
            sources = ["./" + name for name, _ in files if name.endswith(SIMULATOR_SOURCES)]
            argv = [PYTHON, os.path.join(cfg.kit, "bin", "zsim_cc.py"), "--kit", cfg.kit,
                    *(["--race-check"] if cfg.race_check else []), "-o", program, *sources]
            run_limits = cfg.simulator_run_limits
            env["ZSIM_GPU"] = sub["accelerator"]
        else:
            if cfg.nvcc is None:
                return "error", f"cannot compile: {cfg.cuda_version_problem}"
            compiler = "nvcc"
            # "./" keeps a file name that starts with "-" from being read as an option.
            sources = ["./" + name for name, _ in files if name.endswith(".cu")]
            argv = [cfg.nvcc, "-o", program, *sources]
            run_limits = cfg.run_limits
        if not await self.compile_slot():
            return None
        self.compiler_text = ""
        try:
            outcome, code, full = await self.execute(
                compiler, argv, folder, cfg.compile_limits, True, self.base_env(folder),
                cfg.compile_time_limit)
        finally:
            self.slots.release()
        text, self.compiler_text = self.compiler_text, None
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
        if code != 0 or not program_made(folder):
            why = (describe_exit(code, compiler) if code != 0
                   else f"{compiler} produced no program")
            limit = compile_limit_reason(code, full, text, cfg.compile_limits)
            return "compile_error", "compilation failed: " + why + (f"; {limit}" if limit else "")

        if self.sandbox.enabled and run_limits.disk:
            need = sum(on_disk(os.lstat(os.path.join(folder.path, sub, name)).st_size)
                       for sub, name in [("out", "program")] + [("src", n) for n in folder.names])
            if need > run_limits.disk:
                return "failed", (f"the program and the sources ({mib(need)}) do not fit the "
                                  f"disk limit of {mib(run_limits.disk)} (--disk-limit)")
        outcome, code, full = await self.execute(
            "program", [program], folder, run_limits, False, env,
            cfg.wall_time_limit)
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
            return "timeout", (f"CPU time limit of {run_limits.cpu_seconds:g} s exceeded; "
                               "program stopped")
        if code == -signal.SIGXFSZ:
            return "failed", (describe_exit(code) + ": it exceeded the file size limit of "
                              + mib(run_limits.file_size))
        if code == 0:
            disk = filled(full, run_limits, False, "the program")
            if disk:
                await self.send("running", "stderr", f"{NOTE}{disk}\n")
            return "completed", describe_exit(code)
        disk = filled(full, run_limits, False, "it")
        return "failed", describe_exit(code) + (f"; {disk}" if disk else "")
