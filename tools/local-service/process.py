"""Runs one command of a run on the event loop: its output streamed as it appears, its input
fed from a bounded queue, stopped at a wall-clock limit, when the output limit is reached or
when the client leaves."""
import asyncio
import collections
import errno
import os
import signal
import subprocess
import termios
import tty

CHUNK = 64 * 1024


class StdinQueue:
    """Input lines waiting for the program. `put` waits while more than `limit` bytes are
    pending, so a client that sends faster than the program reads is slowed down (its
    messages stay unread on the connection) instead of filling the service's memory."""

    def __init__(self, limit):
        self.limit = limit
        self.chunks = collections.deque()
        self.pending = 0
        self.room = asyncio.Event()
        self.room.set()
        self.data = asyncio.Event()

    async def put(self, data):
        await self.room.wait()
        self.chunks.append(memoryview(data))
        self.pending += len(data)
        self.data.set()
        if self.pending > self.limit:
            self.room.clear()

    def consumed(self, count):
        self.pending -= count
        if self.pending <= self.limit:
            self.room.set()


async def readable(fd):
    loop = asyncio.get_running_loop()
    ready = loop.create_future()
    loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
    try:
        await ready
    finally:
        loop.remove_reader(fd)


async def writable(fd):
    loop = asyncio.get_running_loop()
    ready = loop.create_future()
    loop.add_writer(fd, lambda: ready.done() or ready.set_result(None))
    try:
        await ready
    finally:
        loop.remove_writer(fd)


async def read_chunk(fd):
    """The next bytes from fd; b"" at its end. A pseudo-terminal's master reports its end as
    EIO once no process holds the terminal any more."""
    while True:
        try:
            return os.read(fd, CHUNK)
        except BlockingIOError:
            await readable(fd)
        except OSError as exc:
            if exc.errno == errno.EIO:
                return b""
            raise


def open_terminal():
    """A pseudo-terminal pair in raw mode: bytes pass unchanged both ways (no LF -> CR LF, no
    echo, no line editing, no signal characters). The program's stdout is then line-buffered
    by its C library, and since its stdin is the same terminal, a read flushes a pending
    prompt."""
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    os.set_blocking(master, False)
    return master, slave


class Execution:
    """One started command. Output goes to `sink(stream, bytes)` (an async callable); when
    `stdin` (a StdinQueue) is given, the command's stdin and stdout are a pseudo-terminal fed
    from the queue, otherwise stdout and stderr share one pipe and stdin is empty. stderr
    is always a pipe of its own."""

    def __init__(self, spawn, env, sink, stdin, output_limit):
        self.sink = sink
        self.stdin = stdin
        self.budget = output_limit
        self.too_much = asyncio.Event()
        self.closing = []
        interactive = stdin is not None
        master = slave = None
        err_read, err_write = os.pipe()
        try:
            if interactive:
                master, slave = open_terminal()
            self.proc = subprocess.Popen(
                spawn.argv, cwd=spawn.cwd, env=env, pass_fds=spawn.pass_fds,
                start_new_session=True, stdin=slave if interactive else subprocess.DEVNULL,
                stdout=slave if interactive else err_write, stderr=err_write)
        except BaseException:
            for fd in (master, slave, err_read, err_write):
                if fd is not None:
                    os.close(fd)
            raise
        for fd in (slave, err_write):
            if fd is not None:
                os.close(fd)
        os.set_blocking(err_read, False)
        self.closing = [fd for fd in (master, err_read) if fd is not None]
        self.pidfd = os.pidfd_open(self.proc.pid)
        self.closing.append(self.pidfd)
        self.pumps = [asyncio.create_task(self.pump(err_read, "stderr"))]
        if interactive:
            self.pumps.append(asyncio.create_task(self.pump(master, "stdout")))
        self.feeder = asyncio.create_task(self.feed(master)) if interactive else None

    async def wait(self, wall_limit, gone):
        """Waits for the end; returns ("exited", code), ("timeout", None),
        ("output_limit", None) or ("gone", None). The command is dead when this returns."""
        waits = {asyncio.create_task(self.exited()): "exited",
                 asyncio.create_task(self.too_much.wait()): "output_limit",
                 asyncio.create_task(gone.wait()): "gone"}
        try:
            done, _ = await asyncio.wait(waits, timeout=wall_limit or None,
                                         return_when=asyncio.FIRST_COMPLETED)
        finally:
            # Also when the service stops and cancels the run.
            self.kill()
        outcome = next((name for task, name in waits.items() if task in done), "timeout")
        for task in waits:
            task.cancel()
        # Each waiter removes its fd's reader on the way out; that must happen before the
        # next wait on the same fd registers its own.
        await asyncio.gather(*waits, return_exceptions=True)
        code = await self.exited()
        # Output still buffered goes out before the final status; bubblewrap takes every
        # process of the run with it, so the pipes close at once.
        try:
            await asyncio.wait_for(asyncio.gather(*self.pumps), timeout=5)
        except asyncio.TimeoutError:
            pass
        tasks = self.pumps + ([self.feeder] if self.feeder else [])
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for fd in self.closing:
            os.close(fd)
        return (outcome, code) if outcome == "exited" else (outcome, None)

    async def exited(self):
        if self.proc.returncode is None:
            await readable(self.pidfd)
            _, status = os.waitpid(self.proc.pid, 0)
            if self.proc.returncode is None:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
        return self.proc.returncode

    def kill(self):
        if self.proc.returncode is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    async def pump(self, fd, stream):
        while True:
            chunk = await read_chunk(fd)
            if not chunk:
                return
            if len(chunk) > self.budget:
                chunk = chunk[:self.budget]
                self.too_much.set()
            self.budget -= len(chunk)
            if chunk:
                await self.sink(stream, chunk)
            if self.too_much.is_set():
                return

    async def feed(self, fd):
        queue = self.stdin
        try:
            while True:
                if not queue.chunks:
                    queue.data.clear()
                    await queue.data.wait()
                    continue
                data = queue.chunks[0]
                try:
                    written = os.write(fd, data[:CHUNK])
                except BlockingIOError:
                    await writable(fd)
                    continue
                if written == len(data):
                    queue.chunks.popleft()
                else:
                    queue.chunks[0] = data[written:]
                queue.consumed(written)
        except OSError:
            # The terminal is gone with the program (EIO); the rest of the input has no reader.
            pass
