#!/usr/bin/python3
"""A local stand-in for the code-execution service, for offline work and tests.

It serves the settings endpoints over HTTP and the submission WebSocket on one port of
127.0.0.1 and runs each submission's kernels in the functional simulator on the CPU
(simulator/), or natively with the machine's nvcc and GPU (--kernels), each command in a
bubblewrap sandbox with resource limits.
"""
import argparse
import asyncio
import logging
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets
import websockets.legacy.server

from endpoints import SUBMIT_PATH, parse_version, route
from run_users import DEFAULT_RANGE, RunUsers, parse_range
from sandbox import Limits, Sandbox, sweep_stale
from slots import CompileSlots
from submission import Submission

HOST = "127.0.0.1"
COMPILER_FILE_SIZE = 1024 * 1024 * 1024
NVCC_FALLBACK = "/usr/local/cuda/bin/nvcc"
MIB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
# The CUDA release whose runtime the simulator's headers follow (CUDART_VERSION 12000).
SIMULATOR_CUDA_VERSION = "12.0"
# Asks the CUDA driver, in a separate process, whether it sees a device.
CUDA_PROBE = r"""
import ctypes, sys
try:
    cuda = ctypes.CDLL("libcuda.so.1")
except OSError:
    sys.exit("no CUDA driver (libcuda.so.1) is installed")
code = cuda.cuInit(0)
if code != 0:
    sys.exit(f"the CUDA driver failed to start (error {code})")
count = ctypes.c_int(0)
if cuda.cuDeviceGetCount(ctypes.byref(count)) != 0 or count.value == 0:
    sys.exit("the CUDA driver sees no device")
print(count.value)
"""
NO_DEVICE_NOTE = ("local service: this service runs programs natively; mode and GPU model are "
                  "not simulated, and no CUDA device is usable on this machine, so kernels "
                  "cannot run (errors such as \"CUDA driver version is insufficient for CUDA "
                  "runtime version\" are expected here)")
NO_SANDBOX_NOTE = ("local service: warning: started with --no-sandbox, so this program runs "
                   "without a sandbox, with the full rights of the user running the service")

log = logging.getLogger("local-service")


class ListenError(Exception):
    pass


class Config:
    def __init__(self, args, open_files):
        self.port = args.port
        self.wall_time_limit = args.wall_time_limit
        self.compile_time_limit = args.compile_time_limit
        self.output_limit = args.output_limit
        self.stdin_limit = args.stdin_limit
        disk = args.disk_limit * MIB
        # A program's /tmp and /dev/shm hold --file-size-limit each, the compiler's the disk
        # limit (its temporary files are large); its output file may reach 1 GiB.
        self.run_limits = Limits(args.time_limit, args.memory_limit * MIB,
                                 args.file_size_limit * MIB, args.process_limit,
                                 disk, args.file_size_limit * MIB, open_files)
        self.compile_limits = Limits(args.compile_time_limit, args.compile_memory_limit * MIB,
                                     COMPILER_FILE_SIZE, args.process_limit, disk, disk,
                                     open_files)
        # A simulated program's threads all count towards one process's CPU time and address
        # space (every block's thread stacks are reserved), so its limits are its own.
        self.simulator_run_limits = Limits(args.simulator_time_limit,
                                           args.simulator_memory_limit * MIB,
                                           args.file_size_limit * MIB, args.process_limit,
                                           disk, args.file_size_limit * MIB, open_files)
        self.kernels = args.kernels
        self.kit = find_kit(args.simulator_kit)
        self.race_check = args.race_check
        self.use_simulator = args.kernels == "simulator"
        self.compile_slots = args.compile_slots
        self.min_cli_version = parse_version(args.min_cli_version) if args.min_cli_version else None
        self.nvcc = find_nvcc(args.nvcc)
        self.cuda_version, self.cuda_version_problem = read_cuda_version(self.nvcc)
        self.run_notes = []


def find_nvcc(explicit):
    """Returns the nvcc to use, or None: an explicit path, else PATH, else the usual prefix."""
    if explicit is not None:
        found = explicit if os.access(explicit, os.X_OK) and os.path.isfile(explicit) else None
    else:
        found = shutil.which("nvcc")
        if found is None and os.access(NVCC_FALLBACK, os.X_OK):
            found = NVCC_FALLBACK
    return os.path.realpath(found) if found else None


def find_kit(explicit):
    """The simulator's kit folder (include/, lib/, bin/zsim_cc.py), or None: an explicit one,
    else $ZSIM_KIT, else, for a service installed in PREFIX/share/zentavo/local-service, the
    one installed with it in PREFIX/lib/zentavo/simulator, else the one the build makes, in
    $BUILD_DIR or build/ of this checkout."""
    top = os.path.dirname(os.path.dirname(HERE))
    prefix = os.path.dirname(top)
    installed = HERE.endswith(os.sep + os.path.join("share", "zentavo", "local-service"))
    candidates = [explicit] if explicit else [
        os.environ.get("ZSIM_KIT"),
        os.path.join(prefix, "lib", "zentavo", "simulator") if installed else None,
        os.path.join(os.environ["BUILD_DIR"], "simulator", "kit") if os.environ.get("BUILD_DIR") else None,
        os.path.join(top, "build", "simulator", "kit")]
    for kit in candidates:
        if kit and os.path.isfile(os.path.join(kit, "bin", "zsim_cc.py")) and \
                os.path.isfile(os.path.join(kit, "lib", "libzsim.a")):
            return os.path.realpath(kit)
    return None


def toolkit_root(nvcc):
    """The folder that holds nvcc's bin folder; the sandbox needs all of it."""
    return os.path.dirname(os.path.dirname(nvcc)) if nvcc else None


def read_cuda_version(nvcc):
    """Returns (version, None) from `nvcc --version`, or (None, why not)."""
    if nvcc is None:
        return None, ("nvcc was not found on this machine (looked on PATH and in "
                      "/usr/local/cuda/bin)")
    try:
        done = subprocess.run([nvcc, "--version"], capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return None, f"running {nvcc} --version failed: {exc}"
    match = re.search(rb"release (\d+\.\d+)", done.stdout)
    if done.returncode != 0 or not match:
        return None, f"{nvcc} --version did not name a CUDA release"
    return match.group(1).decode(), None


def cuda_devices():
    """Returns (device count, None), or (0, why none is usable)."""
    try:
        done = subprocess.run([sys.executable, "-c", CUDA_PROBE], capture_output=True,
                              timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return 0, f"the check failed: {exc}"
    if done.returncode != 0:
        lines = done.stderr.decode("utf-8", "replace").strip().splitlines()
        return 0, lines[-1] if lines else "the check failed"
    return int(done.stdout), None


def prepare(cfg, args):
    """Checks the machine, tidies up after an earlier service; returns the Sandbox."""
    count, why = cuda_devices()
    if cfg.kernels == "auto":
        cfg.use_simulator = not (count and cfg.nvcc)
    if cfg.use_simulator:
        log.info("kernels run in the functional simulator on the CPU (%s)",
                 cfg.kit or "its kit is not built: runs end in error")
        cfg.cuda_version, cfg.cuda_version_problem = SIMULATOR_CUDA_VERSION, None
    elif count:
        log.info("CUDA devices usable here: %d; programs run natively on them", count)
    else:
        log.info("no CUDA device is usable here (%s): programs run natively and their "
                 "kernels cannot run; each run says so", why)
        cfg.run_notes.append(NO_DEVICE_NOTE)
    base = tempfile.gettempdir()
    sandbox = Sandbox(args.bwrap, not args.no_sandbox, RunUsers(*args.run_uids),
                      None if cfg.use_simulator else toolkit_root(cfg.nvcc),
                      cfg.kit if cfg.use_simulator else None)
    removed = sweep_stale(base, sandbox.owns)
    if removed:
        log.info("removed %d run folder(s) left in %s by a service that was stopped", removed, base)
    sandbox.probe(base)
    if not sandbox.enabled:
        log.warning("started with --no-sandbox: submitted programs run without a sandbox, "
                    "with the full rights of this user; each run says so")
        cfg.run_notes.append(NO_SANDBOX_NOTE)
    elif sandbox.usable:
        log.info("sandbox: %s", sandbox.describe())
    else:
        log.error("cannot sandbox programs here (%s): submissions are refused%s", sandbox.problem,
                  "; install bubblewrap and python3-seccomp or start with --no-sandbox"
                  if sandbox.cure else "")
    if cfg.cuda_version is None and not cfg.use_simulator:
        log.warning("%s; runs will end with status \"error\"", cfg.cuda_version_problem)
    log.info("compiles at once: %s", cfg.compile_slots or "no bound")
    return sandbox, base


def more_descriptors():
    """Raises the soft limit of open files to the hard one: each run holds a few, and the
    start of a sandbox one per file of the submission. Returns the soft limit it found, which
    the commands get back, or 0 when it is unchanged."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = hard if hard != resource.RLIM_INFINITY else 1 << 20
    if soft == resource.RLIM_INFINITY or soft >= wanted:
        return 0
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    except (ValueError, OSError):
        return 0
    return soft


async def serve(args):
    cfg = Config(args, more_descriptors())
    sandbox, base = prepare(cfg, args)
    slots = CompileSlots(cfg.compile_slots)

    async def handler(ws):
        if ws.path.split("?", 1)[0] != SUBMIT_PATH:
            return
        await Submission(ws, cfg, sandbox, slots, lambda: sandbox.new_folder(base)).serve()

    async def process_request(path, headers):
        answer = route(cfg, path, headers)
        if answer is None:
            log.info("GET %s: WebSocket handshake", path)
        else:
            status, _, body = answer
            reason = f" ({body.decode().strip()})" if status >= 400 else ""
            log.info("GET %s: %d%s", path, status, reason)
        return answer

    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))

    try:
        # One queued message per connection: unread input waits in the client, not here.
        server = await websockets.serve(
            handler, HOST, args.port, process_request=process_request,
            max_size=args.max_message_size, max_queue=1, ping_interval=None, close_timeout=2,
            compression=None)
    except OSError as exc:
        raise ListenError(exc.strerror) from None
    cfg.port = server.sockets[0].getsockname()[1]
    print(f"listening on {HOST}:{cfg.port}", flush=True)
    await stop
    server.close()
    try:
        await asyncio.wait_for(server.wait_closed(), timeout=10)
    except asyncio.TimeoutError:
        log.warning("some runs did not stop in time")


def positive(kind):
    def parse(text):
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError(f"must be positive, not {text}")
        return value
    return parse


def not_negative(kind):
    def parse(text):
        value = kind(text)
        if value < 0:
            raise argparse.ArgumentTypeError(f"must not be negative, not {text}")
        return value
    return parse


def default_slots():
    try:
        return len(os.sched_getaffinity(0)) or 1
    except OSError:
        return os.cpu_count() or 1


def uid_range(text):
    try:
        return parse_range(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parse_args():
    # The installed launcher names itself; run from a checkout, the script's own name stands.
    parser = argparse.ArgumentParser(
        prog=os.environ.pop("ZENTAVO_LOCAL_SERVICE_COMMAND", None),
        description="Local service for the zentavo client: settings endpoints and the "
                    "submission WebSocket on 127.0.0.1. A limit of 0 means none.")
    add = parser.add_argument
    add("--port", metavar="N", type=int, default=8080,
        help="port to listen on; 0 picks a free one (default 8080)")
    add("--time-limit", metavar="S", type=not_negative(float), default=10.0,
        help="CPU seconds each process of a program may use (default 10)")
    add("--wall-time-limit", metavar="S", type=not_negative(float), default=600.0,
        help="seconds a program may run in all, waiting for input included (default 600)")
    add("--memory-limit", metavar="MIB", type=not_negative(int), default=4096,
        help="address space of each process of a program, MiB (default 4096)")
    add("--file-size-limit", metavar="MIB", type=not_negative(int), default=64,
        help="largest file a program may write, MiB; also the size of its /tmp and "
             "/dev/shm (default 64)")
    add("--disk-limit", metavar="MIB", type=not_negative(int), default=1024,
        help="size of the memory file system that holds a run's folder (its sources and "
             "the files it writes there), MiB, for the compile and the program each; also "
             "the size of the compiler's /tmp (default 1024)")
    add("--process-limit", metavar="N", type=not_negative(int), default=64,
        help="processes a program (and the compiler) may have at once (default 64)")
    add("--compile-time-limit", metavar="S", type=positive(float), default=300.0,
        help="seconds (CPU and wall-clock) the compiler may take (default 300)")
    add("--compile-memory-limit", metavar="MIB", type=not_negative(int), default=8192,
        help="address space of each compiler process, MiB (default 8192)")
    add("--compile-slots", metavar="N", type=not_negative(int), default=default_slots(),
        help="compiles at once; the others wait their turn (default: the number of "
             f"processors, {default_slots()} here)")
    add("--output-limit", metavar="B", type=positive(int), default=1024 * 1024,
        help="bytes of output a program may write (default 1048576)")
    add("--stdin-limit", metavar="B", type=positive(int), default=1024 * 1024,
        help="bytes of input that may wait for a program before the client is slowed "
             "(default 1048576)")
    add("--max-message-size", metavar="B", type=positive(int), default=256 * 1024 * 1024,
        help="largest message (run request or input line) in bytes (default 268435456)")
    add("--min-cli-version", metavar="V", default=None,
        help="answer 426 to clients whose X-Cli-Version is older than this")
    add("--kernels", choices=("simulator", "native", "auto"), default="simulator",
        help="where kernels run: in the functional simulator on the CPU, with the "
             "submission's GPU model (default, the same on every machine); natively, compiled "
             "by nvcc for this machine's GPU; or auto: natively when nvcc and a usable CUDA "
             "device are here, else simulated")
    add("--simulator-kit", metavar="DIR", default=None,
        help="the simulator's kit folder (default: $ZSIM_KIT, else the one installed with "
             "the service, else simulator/kit of $BUILD_DIR or of build/ in this checkout)")
    add("--race-check", action="store_true",
        help="simulated runs report data races on shared memory: two threads of a block "
             "accessing one element, one of them writing, with no barrier between (off by "
             "default: checked programs run slower)")
    add("--simulator-time-limit", metavar="S", type=not_negative(float), default=600.0,
        help="CPU seconds a simulated program may use, all its threads together (default 600)")
    add("--simulator-memory-limit", metavar="MIB", type=not_negative(int), default=16384,
        help="address space of a simulated program, MiB (default 16384)")
    add("--nvcc", metavar="PATH", default=None,
        help="nvcc to use (default: nvcc on PATH, then /usr/local/cuda/bin/nvcc)")
    add("--bwrap", metavar="PATH", default="bwrap",
        help="bubblewrap program (default: bwrap on PATH)")
    add("--no-sandbox", action="store_true",
        help="run programs without a sandbox when bubblewrap cannot run (unsafe)")
    add("--run-uids", metavar="FIRST-LAST", type=uid_range,
        default=DEFAULT_RANGE,
        help="unused user IDs to run programs as when the service runs as root, one for "
             "each run at a time (default %d-%d)" % DEFAULT_RANGE)
    add("--quiet", action="store_true", help="log warnings only")
    args = parser.parse_args()
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    if args.min_cli_version and parse_version(args.min_cli_version) is None:
        parser.error("--min-cli-version must look like 1.2.0")
    return args


def main():
    args = parse_args()
    handler = logging.StreamHandler(sys.stderr)
    formatter = logging.Formatter("%(asctime)s.%(msecs)03dZ local-service: %(message)s",
                                  "%Y-%m-%dT%H:%M:%S")
    formatter.converter = time.gmtime
    handler.setFormatter(formatter)
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO,
                        handlers=[handler])
    logging.getLogger("websockets").setLevel(logging.WARNING)
    try:
        asyncio.run(serve(args))
    except ListenError as exc:
        print(f"local-service: cannot listen on {HOST}:{args.port}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
