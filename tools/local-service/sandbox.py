"""Where and how a run's commands execute: a bubblewrap sandbox per command (or the bare
machine when the service was started with --no-sandbox), with resource limits set by prlimit
inside it, and the run folders that hold each submission."""
import dataclasses
import glob
import math
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile


# The run folder as the sandboxed command sees it.
SANDBOX_FOLDER = "/submission"
# The system, read-only; everything else of the host (homes, /var, other runs' folders under
# the host's temporary folder) stays out of sight.
SYSTEM_DIRS = ("/usr", "/etc")
SYSTEM_LINKS = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")
PRLIMIT = "/usr/bin/prlimit"
SETPRIV = "/usr/bin/setpriv"
RUN_PREFIX = "zentavo-run-"
RUN_NAME = re.compile(re.escape(RUN_PREFIX) + r"(\d+)-[A-Za-z0-9_]+")


@dataclasses.dataclass
class Limits:
    """Resource limits of one command; 0 means none. The CPU time counts per process."""
    cpu_seconds: float
    address_space: int
    file_size: int
    processes: int

    def prlimit_args(self, with_processes=True):
        args = [PRLIMIT, "--core=0"]
        if self.cpu_seconds:
            # SIGXCPU at the limit, SIGKILL a second later for a program that catches it.
            soft = math.ceil(self.cpu_seconds)
            args.append(f"--cpu={soft}:{soft + 1}")
        if self.address_space:
            args.append(f"--as={self.address_space}")
        if self.file_size:
            args.append(f"--fsize={self.file_size}")
        if self.processes and with_processes:
            args.append(f"--nproc={self.processes}")
        return args + ["--"]


@dataclasses.dataclass
class Spawn:
    """Everything subprocess.Popen needs to start one command."""
    argv: list
    cwd: str
    pass_fds: tuple


class RunFolder:
    """A fresh private folder for one run: src/ holds the submission and is the working
    folder, out/ receives the program, tmp/ is the temporary folder when there is no
    sandbox (which gives each command a private /tmp instead). Its name carries the
    service's process ID, so that a later service can tell the folders of a dead one from
    those of a live one."""

    def __init__(self, base, owner):
        self.owner = owner
        self.path = tempfile.mkdtemp(prefix=f"{RUN_PREFIX}{os.getpid()}-", dir=base)
        self.fd = None
        try:
            for sub in ("", "src", "out", "tmp"):
                if sub:
                    os.mkdir(os.path.join(self.path, sub), 0o700)
                if owner is not None:
                    os.lchown(os.path.join(self.path, sub), *owner)
            self.fd = os.open(self.path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            self.remove()
            raise

    def write(self, files):
        for name, content in files:
            # O_EXCL and O_NOFOLLOW: never through a link, never over an existing entry.
            fd = os.open(os.path.join(self.path, "src", name),
                         os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, "wb") as out:
                if self.owner is not None:
                    os.fchown(out.fileno(), *self.owner)
                out.write(content.encode("utf-8", "replace"))

    def remove(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        # rmtree works through file descriptors and never follows a link the program made.
        shutil.rmtree(self.path, ignore_errors=True)


def sweep_stale(base, owners):
    """Removes the run folders that a service which is no longer running left in `base`."""
    removed = 0
    try:
        names = os.listdir(base)
    except OSError:
        return 0
    for name in names:
        match = RUN_NAME.fullmatch(name)
        if not match or service_alive(int(match.group(1))):
            continue
        path = os.path.join(base, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if os.path.isdir(path) and not os.path.islink(path) and st.st_uid in owners:
            shutil.rmtree(path, ignore_errors=True)
            removed += 1
    return removed


def service_alive(pid):
    if pid == os.getpid():
        return False
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"local_service" in f.read()
    except OSError:
        return False


class Sandbox:
    """Builds the command lines of a run. `usable` is False when bubblewrap cannot run here
    and the service was not told to run without it; `problem` then says why."""

    def __init__(self, bwrap, enabled, run_as, toolkit_root):
        self.enabled = enabled
        self.bwrap = bwrap
        self.user = None  # (uid, gid) that runs programs when the service runs as root
        self.usable = True
        self.problem = None
        self.toolkit_fd = None
        self.toolkit_root = None
        if not enabled:
            return
        if os.geteuid() == 0:
            # Submitted code never runs as root; the process limit also needs another user,
            # since it does not bind root.
            entry = pwd.getpwnam(run_as)
            self.user = (entry.pw_uid, entry.pw_gid)
        if toolkit_root and not any(toolkit_root == d or toolkit_root.startswith(d + "/")
                                    for d in SYSTEM_DIRS):
            self.toolkit_root = toolkit_root
            self.toolkit_fd = os.open(toolkit_root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)

    @property
    def owner(self):
        """(uid, gid) that must own a run folder, or None when the service's own user does."""
        return self.user

    @property
    def owners(self):
        return {os.geteuid()} | ({self.user[0]} if self.user else set())

    def describe(self):
        if not self.enabled:
            return "none (--no-sandbox): programs run with the full rights of this user"
        who = f"user {pwd.getpwuid(self.user[0]).pw_name}" if self.user else "this user"
        return f"bubblewrap ({self.bwrap}), programs run as {who}"

    def spawn(self, argv, folder, cwd, limits, tmp_size):
        """The Spawn for argv run in `folder` (a RunFolder), starting in its subfolder cwd."""
        if not self.enabled:
            # No PID namespace here, so the process limit would count every process of this
            # user on the machine; it is left out.
            return Spawn(limits.prlimit_args(with_processes=False) + argv,
                         os.path.join(folder.path, cwd), ())
        args = [self.bwrap, "--die-with-parent", "--new-session", "--unshare-ipc",
                "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try"]
        if self.user is None:
            args.append("--unshare-user")
        for d in SYSTEM_DIRS:
            if os.path.isdir(d):
                args += ["--ro-bind", d, d]
        for link in SYSTEM_LINKS:
            if os.path.islink(link):
                args += ["--symlink", os.readlink(link), link]
            elif os.path.isdir(link):
                args += ["--ro-bind", link, link]
        args += ["--proc", "/proc", "--dev", "/dev"]
        # A GPU's device nodes, so that a machine with one can run kernels.
        for node in sorted(glob.glob("/dev/nvidia*")):
            args += ["--dev-bind", node, node]
        # A private /tmp, and /dev/shm for POSIX shared memory, each of a bounded size.
        for tmpfs in ("/tmp", "/dev/shm"):
            if tmp_size:
                args += ["--size", str(tmp_size)]
            args += ["--perms", "1777", "--tmpfs", tmpfs]
        args += ["--bind-fd", str(folder.fd), SANDBOX_FOLDER]
        fds = [folder.fd]
        # After /tmp, which would hide a toolkit that lives there; under its own path, whose
        # folders bubblewrap would otherwise make for root alone.
        if self.toolkit_fd is not None:
            parent = os.path.dirname(self.toolkit_root)
            ancestors = []
            while parent not in ("/", "/tmp"):
                ancestors.insert(0, parent)
                parent = os.path.dirname(parent)
            for folder_path in ancestors:
                args += ["--perms", "0755", "--dir", folder_path]
            args += ["--ro-bind-fd", str(self.toolkit_fd), self.toolkit_root]
            fds.append(self.toolkit_fd)
        args += ["--chdir", f"{SANDBOX_FOLDER}/{cwd}", "--"]
        drop = []
        if self.user is not None:
            # bubblewrap runs as root here (only root can bind any folder); the command does
            # not, and can gain nothing back through a set-user-ID program.
            drop = [SETPRIV, f"--reuid={self.user[0]}", f"--regid={self.user[1]}",
                    "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
                    "--no-new-privs", "--"]
        return Spawn(args + drop + limits.prlimit_args() + argv, "/", tuple(fds))

    def path_of(self, folder, *parts):
        """A path inside the run folder as the command sees it."""
        return os.path.join(SANDBOX_FOLDER if self.enabled else folder.path, *parts)

    def probe(self, base):
        """Runs a trivial command in the sandbox; sets `usable` and `problem`."""
        if not self.enabled:
            return
        if shutil.which(self.bwrap) is None:
            self.usable, self.problem = False, f"{self.bwrap} was not found"
            return
        folder = None
        try:
            folder = RunFolder(base, self.owner)
            spawn = self.spawn(["/bin/true"], folder, "src", Limits(10, 0, 0, 16), 1 << 20)
            done = subprocess.run(spawn.argv, cwd=spawn.cwd, pass_fds=spawn.pass_fds,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                  start_new_session=True)
            if done.returncode != 0:
                why = (done.stderr.decode("utf-8", "replace").strip()
                       or f"exit code {done.returncode}")
                self.usable, self.problem = False, f"{self.bwrap} failed: {why}"
        except (OSError, subprocess.SubprocessError) as exc:
            self.usable, self.problem = False, f"{self.bwrap} could not run: {exc}"
        finally:
            if folder is not None:
                folder.remove()

    def exit_code(self, code):
        """The command's own exit code: bubblewrap reports a death by signal N as 128+N."""
        if self.enabled and code > 128:
            try:
                return -signal.Signals(code - 128)
            except ValueError:
                pass
        return code
