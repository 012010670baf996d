#!/usr/bin/python3
"""A local stand-in for the code-execution service, for offline work and tests.

It serves the settings endpoints over HTTP and the submission WebSocket on one port of
127.0.0.1, compiles submissions with the machine's nvcc and runs them natively (no GPU
simulation). Submitted code runs as the user who started this service.
"""
import argparse
import asyncio
import codecs
import http
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

import websockets
import websockets.exceptions
import websockets.legacy.server

HOST = "127.0.0.1"
SUBMIT_PATH = "/api/v1/ws/submit"
MODES = ("functional", "cycle-accurate")
ACCELERATORS = ("GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", "RTX 3070")
NVCC_FALLBACK = "/usr/local/cuda/bin/nvcc"
CHUNK = 64 * 1024

log = logging.getLogger("local-service")


class Config:
    def __init__(self, args):
        self.time_limit = args.time_limit
        self.compile_time_limit = args.compile_time_limit
        self.output_limit = args.output_limit
        self.min_cli_version = parse_version(args.min_cli_version) if args.min_cli_version else None
        self.nvcc = find_nvcc(args.nvcc)
        self.cuda_version, self.cuda_version_problem = read_cuda_version(self.nvcc)


def find_nvcc(explicit):
    """Returns the nvcc to use, or None: an explicit path, else PATH, else the usual prefix."""
    if explicit is not None:
        return explicit if os.access(explicit, os.X_OK) and os.path.isfile(explicit) else None
    found = shutil.which("nvcc")
    if found:
        return found
    if os.access(NVCC_FALLBACK, os.X_OK):
        return NVCC_FALLBACK
    return None


def read_cuda_version(nvcc):
    """Returns (version, None) from `nvcc --version`, or (None, why not)."""
    if nvcc is None:
        return None, "nvcc was not found on this machine (looked on PATH and in /usr/local/cuda/bin)"
    try:
        done = subprocess.run([nvcc, "--version"], capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return None, f"running {nvcc} --version failed: {exc}"
    match = re.search(rb"release (\d+\.\d+)", done.stdout)
    if done.returncode != 0 or not match:
        return None, f"{nvcc} --version did not name a CUDA release"
    return match.group(1).decode(), None


def parse_version(text):
    """"1.2.0", "v1.2.0" or "1.2.0-dev" -> (1, 2, 0); None when it is not such a text."""
    match = re.match(r"v?(\d+)\.(\d+)\.(\d+)", text.strip()) if text else None
    return tuple(int(part) for part in match.groups()) if match else None


def text_response(status, body):
    return status, [("Content-Type", "text/plain; charset=utf-8")], body.encode()


def json_response(value):
    body = json.dumps(value).encode()
    return http.HTTPStatus.OK, [("Content-Type", "application/json")], body


def route(cfg, path, headers):
    """Answers a plain HTTP request, or returns None to let the WebSocket handshake go on."""
    path = path.split("?", 1)[0]
    if cfg.min_cli_version is not None:
        sent = headers.get("X-Cli-Version")
        version = parse_version(sent)
        if version is None or version < cfg.min_cli_version:
            oldest = ".".join(map(str, cfg.min_cli_version))
            return text_response(http.HTTPStatus.UPGRADE_REQUIRED,
                                 f"client version {sent or '(none)'} is no longer served; "
                                 f"version {oldest} or newer is required\n")
    if path == SUBMIT_PATH:
        return None
    match = re.fullmatch(r"/api/v1/settings/([^/]+)/accelerators", path)
    if match:
        if match.group(1) not in MODES:
            return text_response(http.HTTPStatus.NOT_FOUND, f"unknown mode {json.dumps(match.group(1))}\n")
        return json_response({"accelerators": list(ACCELERATORS)})
    match = re.fullmatch(r"/api/v1/settings/cuda/([^/]+)/version", path)
    if match:
        if match.group(1) not in MODES:
            return text_response(http.HTTPStatus.NOT_FOUND, f"unknown mode {json.dumps(match.group(1))}\n")
        if cfg.cuda_version is None:
            return text_response(http.HTTPStatus.SERVICE_UNAVAILABLE,
                                 f"no CUDA toolkit: {cfg.cuda_version_problem}\n")
        return json_response({"version": cfg.cuda_version})
    return text_response(http.HTTPStatus.NOT_FOUND, f"no such endpoint: {path}\n")


class RequestError(Exception):
    """A run request that cannot be served; the message is shown to the user."""


def check_file_name(name):
    if not isinstance(name, str) or name == "":
        raise RequestError("refused file name \"\": a file name must not be empty")
    if "/" in name or "\\" in name or ".." in name or "\0" in name:
        raise RequestError(f"refused file name {json.dumps(name)}: a file name must not hold "
                           "\"/\", \"\\\", \"..\" or NUL")


def parse_run_request(raw):
    """Returns the submission's [(name, content)] after checking the whole request."""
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
    return result


def write_files(folder, files):
    for name, content in files:
        # O_EXCL and O_NOFOLLOW: never through a link, never over an existing entry.
        fd = os.open(os.path.join(folder, name),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(content.encode("utf-8", "replace"))


def describe_exit(code, what="program"):
    if code < 0:
        try:
            return f"{what} killed by signal {-code} ({signal.Signals(-code).name})"
        except ValueError:
            return f"{what} killed by signal {-code}"
    return f"{what} exited with code {code}"


class Submission:
    """One run over one WebSocket connection."""

    def __init__(self, ws, cfg):
        self.ws = ws
        self.cfg = cfg
        self.id = str(uuid.uuid4())
        self.lines = asyncio.Queue()
        self.gone = asyncio.Event()
        self.send_lock = asyncio.Lock()

    async def send(self, status, type_, output):
        message = json.dumps({"submissionId": self.id, "status": status, "type": type_,
                              "output": output})
        async with self.send_lock:
            try:
                await self.ws.send(message)
            except websockets.exceptions.ConnectionClosed:
                self.gone.set()

    async def finish(self, status, why):
        # The reason of a failure goes out as stderr so the user sees it; a completed run
        # stays quiet so its output can be piped as it is.
        log.info("run %s: %s (%s)", self.id, status, why)
        await self.send(status, "" if status == "completed" else "stderr", why + "\n")

    async def read_requests(self):
        """Collects stdin lines; sets `gone` when the client drops the connection."""
        try:
            async for raw in self.ws:
                try:
                    req = json.loads(raw)
                except ValueError:
                    continue
                if (isinstance(req, dict) and req.get("action") == "stdin"
                        and str(req.get("submissionId")).lower() == self.id
                        and isinstance(req.get("stdin"), str)):
                    await self.lines.put(req["stdin"])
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
            files = parse_run_request(raw)
        except RequestError as exc:
            await self.finish("error", str(exc))
            return
        try:
            root = tempfile.mkdtemp(prefix="zentavo-run-")
        except OSError as exc:
            await self.finish("error", f"could not make a folder for the run: {exc.strerror}")
            return
        reader = asyncio.create_task(self.read_requests())
        try:
            result = await self.build_and_run(root, files)
        finally:
            # Removed before the final status, so a client that saw it finds nothing left.
            shutil.rmtree(root, ignore_errors=True)
            reader.cancel()
        if result is None:
            log.info("run %s: the client left; program stopped", self.id)
        else:
            await self.finish(*result)

    async def build_and_run(self, root, files):
        """Returns the final (status, why), or None when the client left."""
        src = os.path.join(root, "src")
        out = os.path.join(root, "out")
        tmp = os.path.join(root, "tmp")
        for folder in (src, out, tmp):
            os.mkdir(folder, 0o700)
        try:
            write_files(src, files)
        except OSError as exc:
            return "error", f"could not store the submission: {exc.strerror}"
        if self.cfg.nvcc is None:
            return "error", f"cannot compile: {self.cfg.cuda_version_problem}"
        program = os.path.join(out, "program")
        # "./" keeps a file name that starts with "-" from being read as an option.
        sources = ["./" + name for name, _ in files if name.endswith(".cu")]
        outcome, detail = await self.execute(
            [self.cfg.nvcc, "-o", program, *sources], src, dict(os.environ, TMPDIR=tmp),
            self.cfg.compile_time_limit, compiling=True)
        if self.gone.is_set():
            return None
        if outcome == "unstartable":
            return "error", detail
        if outcome == "timeout":
            return "timeout", (f"compilation exceeded the time limit of "
                               f"{self.cfg.compile_time_limit:g} s")
        if outcome == "output_limit":
            return "compile_error", (f"compilation failed: compiler output exceeded "
                                     f"{self.cfg.output_limit} bytes")
        if detail != 0 or not os.path.isfile(program):
            why = describe_exit(detail, "nvcc") if detail != 0 else "nvcc produced no program"
            return "compile_error", "compilation failed: " + why

        run_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": src, "TMPDIR": tmp,
                   "LANG": "C.UTF-8"}
        if "LD_LIBRARY_PATH" in os.environ:
            run_env["LD_LIBRARY_PATH"] = os.environ["LD_LIBRARY_PATH"]
        outcome, detail = await self.execute([program], src, run_env, self.cfg.time_limit,
                                             compiling=False)
        if self.gone.is_set():
            return None
        if outcome == "unstartable":
            return "error", detail
        if outcome == "timeout":
            return "timeout", f"time limit of {self.cfg.time_limit:g} s exceeded; program stopped"
        if outcome == "output_limit":
            return "failed", (f"output limit of {self.cfg.output_limit} bytes exceeded; "
                              "program stopped")
        return ("completed" if detail == 0 else "failed"), describe_exit(detail)

    async def execute(self, argv, cwd, env, time_limit, compiling):
        """Runs argv, streaming its output; returns ("exited", code), ("unstartable", why),
        ("timeout", None), ("output_limit", None) or ("gone", None)."""
        try:
            proc = await asyncio.create_subprocess_exec(
                *argv, cwd=cwd, env=env, start_new_session=True,
                stdin=subprocess.DEVNULL if compiling else subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as exc:
            return "unstartable", f"cannot start {argv[0]}: {exc.strerror}"
        budget = [self.cfg.output_limit]
        too_much = asyncio.Event()
        pumps = [asyncio.create_task(self.pump(proc.stdout, "stderr" if compiling else "stdout",
                                               budget, too_much)),
                 asyncio.create_task(self.pump(proc.stderr, "stderr", budget, too_much))]
        feeder = None if compiling else asyncio.create_task(self.feed(proc.stdin))
        waits = {asyncio.create_task(too_much.wait()): "output_limit",
                 asyncio.create_task(wait_exit(proc)): "exited",
                 asyncio.create_task(self.gone.wait()): "gone"}
        done, _ = await asyncio.wait(waits, timeout=time_limit,
                                     return_when=asyncio.FIRST_COMPLETED)
        outcome = "timeout"
        for task, name in waits.items():
            if task in done:
                outcome = name
                break
        # Stray children the program left behind go with it.
        kill_group(proc)
        for task in waits:
            task.cancel()
        if feeder:
            feeder.cancel()
        try:
            code = await asyncio.wait_for(proc.wait(), timeout=5)
        except asyncio.TimeoutError:
            # A descendant outside the group still holds a pipe; the program itself is gone.
            code = proc.returncode if proc.returncode is not None else -signal.SIGKILL
        # Output still in the pipes is sent before the final status; a grandchild that
        # escaped the group must not hold the run open.
        try:
            await asyncio.wait_for(asyncio.gather(*pumps), timeout=2)
        except asyncio.TimeoutError:
            pass
        if outcome == "exited":
            return "exited", code
        return outcome, None

    async def pump(self, stream, type_, budget, too_much):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            chunk = await stream.read(CHUNK)
            final = not chunk
            if len(chunk) > budget[0]:
                chunk = chunk[:budget[0]]
                too_much.set()
            budget[0] -= len(chunk)
            text = decoder.decode(chunk, final=final)
            if text:
                await self.send("running", type_, text)
            if final or too_much.is_set():
                return

    async def feed(self, stdin):
        try:
            while True:
                line = await self.lines.get()
                stdin.write(line.encode("utf-8", "replace") + b"\n")
                await stdin.drain()
        except (ConnectionError, OSError):
            pass


async def wait_exit(proc):
    # proc.wait() also waits for the pipes to close, which a background child of the
    # program can hold open long after the program itself has ended.
    while proc.returncode is None:
        await asyncio.sleep(0.05)


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


async def serve(args):
    cfg = Config(args)

    async def handler(ws):
        if ws.path.split("?", 1)[0] != SUBMIT_PATH:
            return
        await Submission(ws, cfg).serve()

    async def process_request(path, headers):
        return route(cfg, path, headers)

    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))

    server = await websockets.serve(
        handler, HOST, args.port, process_request=process_request,
        max_size=args.max_message_size, ping_interval=None, close_timeout=2,
        compression=None)
    port = server.sockets[0].getsockname()[1]
    print(f"listening on {HOST}:{port}", flush=True)
    if cfg.cuda_version is None:
        log.warning("%s; runs will end with status \"error\"", cfg.cuda_version_problem)
    await stop
    server.close()
    try:
        await asyncio.wait_for(server.wait_closed(), timeout=10)
    except asyncio.TimeoutError:
        log.warning("some runs did not stop in time")


def main():
    parser = argparse.ArgumentParser(
        description="Local service for the zentavo client: settings endpoints and the "
                    "submission WebSocket on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=8080,
                        help="port to listen on; 0 picks a free one (default 8080)")
    parser.add_argument("--time-limit", type=float, default=10.0,
                        help="seconds a program may run (default 10)")
    parser.add_argument("--compile-time-limit", type=float, default=300.0,
                        help="seconds nvcc may take (default 300)")
    parser.add_argument("--output-limit", type=int, default=1024 * 1024,
                        help="bytes of output a program may write (default 1048576)")
    parser.add_argument("--max-message-size", type=int, default=256 * 1024 * 1024,
                        help="largest run request in bytes (default 268435456)")
    parser.add_argument("--min-cli-version", default=None,
                        help="answer 426 to clients whose X-Cli-Version is older than this")
    parser.add_argument("--nvcc", default=None,
                        help="nvcc to use (default: nvcc on PATH, then /usr/local/cuda/bin/nvcc)")
    parser.add_argument("--quiet", action="store_true", help="log warnings only")
    args = parser.parse_args()
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    if args.time_limit <= 0 or args.compile_time_limit <= 0 or args.output_limit <= 0:
        parser.error("limits must be positive")
    if args.min_cli_version and parse_version(args.min_cli_version) is None:
        parser.error("--min-cli-version must look like 1.2.0")
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO,
                        format="local-service: %(message)s", stream=sys.stderr)
    logging.getLogger("websockets").setLevel(logging.WARNING)
    try:
        asyncio.run(serve(args))
    except OSError as exc:
        print(f"local-service: cannot listen on {HOST}:{args.port}: {exc.strerror}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
