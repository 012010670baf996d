"""Where and how a run's commands execute: a bubblewrap sandbox per command (or the bare
machine when the service was started with --no-sandbox), with a system-call filter and
resource limits set by prlimit inside it, and the run folders that hold each submission.
Every kind of command (a compile, a program, whatever compiles or runs them) starts through
Sandbox.spawn, so that all of them get the same walls."""
import dataclasses
import errno
import glob
import math
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile

import landlock
import syscall_filter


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
    # Sizes of the memory file systems of a sandboxed command: its /submission (the disk
    # limit), and its /tmp and /dev/shm (each).
    disk: int = 0
    tmp: int = 0
    # The soft limit of open files the service was started with (it raises its own).
    open_files: int = 0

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
        if self.open_files:
            args.append(f"--nofile={self.open_files}:")
        return args + ["--"]


@dataclasses.dataclass
class Spawn:
    """Everything subprocess.Popen needs to start one command. The descriptors in pass_fds
    are the caller's to close once the command started; `report` (or None) is the reading
    end of a pipe on which the sandbox says, after the command, how full its file systems
    are (see Sandbox.read_report)."""
    argv: list
    cwd: str
    pass_fds: tuple
    report: int = None

    def close(self):
        for fd in self.pass_fds:
            os.close(fd)
        self.pass_fds = ()


class RunFolder:
    """A fresh private folder for one run: src/ holds the submission, out/ receives the
    program, tmp/ is the temporary folder when there is no sandbox. With a sandbox the
    command sees none of it directly: its /submission is a memory file system of the run's
    disk limit that receives copies of the sources (and, for the program, the compiled file
    read-only). Its name carries the service's process ID, so that a later service can tell
    the folders of a dead one from those of a live one. `user` is the RunUser that owns it
    (None: the service's own user), given back on `remove`."""

    def __init__(self, base, user):
        self.user = user
        owner = (user.uid, user.gid) if user is not None else None
        self.path = tempfile.mkdtemp(prefix=f"{RUN_PREFIX}{os.getpid()}-", dir=base)
        self.fd = None
        self.names = []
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
                if self.user is not None:
                    os.fchown(out.fileno(), self.user.uid, self.user.gid)
                out.write(content.encode("utf-8", "replace"))
            self.names.append(name)

    def open(self, *parts, path_only=False):
        """A descriptor of a file or folder inside the run folder, never through a link."""
        flags = (os.O_PATH if path_only else os.O_RDONLY) | os.O_NOFOLLOW | os.O_CLOEXEC
        return os.open(os.path.join(*parts), flags, dir_fd=self.fd)

    def remove(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        # rmtree works through file descriptors and never follows a link the program made.
        shutil.rmtree(self.path, ignore_errors=True)
        # Only now: nothing of the run is left that its user could still own.
        if self.user is not None:
            self.user.release()
            self.user = None


def sweep_stale(base, owns):
    """Removes the run folders that a service which is no longer running left in `base`,
    those whose owner's user ID passes owns(uid)."""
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
        if os.path.isdir(path) and not os.path.islink(path) and owns(st.st_uid):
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


# The sandbox's shell runs the command, then (after a compile) copies the program out to a
# descriptor of the service's, and says how full each memory file system is on another; the
# command inherits neither. The shell's own standard error goes to /dev/null, so that it adds
# no word of its own (such as "Segmentation fault") to the command's. bash, since the
# descriptors' numbers may have more than one digit.
WATCHED = (SANDBOX_FOLDER, "/tmp", "/dev/shm")
PROGRAM = f"{SANDBOX_FOLDER}/out/program"
BASH = "/bin/bash"


def wrapper_script(report_fd, program_fd):
    lines = ['exec {saved}>&2 2>/dev/null',
             f'"$@" 2>&$saved {{saved}}>&- {report_fd}>&-'
             + (f' {program_fd}>&-' if program_fd is not None else ''),
             'status=$?']
    if program_fd is not None:
        lines.append(f'if [ $status = 0 ] && [ -f {PROGRAM} ]; then '
                     f'cat {PROGRAM} >&{program_fd} || status=1; fi')
    lines += [f'LC_ALL=C stat -f -c "%n %a %b %S %d" {" ".join(WATCHED)} >&{report_fd}',
              'exit $status']
    return "\n".join(lines) + "\n"


def reachable_by_others(path):
    """Whether a user without any right of its own can reach path (a folder) and read it."""
    try:
        if os.stat(path).st_mode & (stat.S_IROTH | stat.S_IXOTH) != stat.S_IROTH | stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        while parent != path:
            if not os.stat(parent).st_mode & stat.S_IXOTH:
                return False
            path, parent = parent, os.path.dirname(parent)
        return True
    except OSError:
        return False


class Sandbox:
    """Builds the command lines of a run. `usable` is False when bubblewrap cannot run here
    and the service was not told to run without it; `problem` then says why.

    Every command runs in a user namespace of its own that cannot make further ones
    (bubblewrap's --disable-userns), under the system-call filter of syscall_filter, in a
    Landlock domain of its own (landlock), on a read-only root where only its run folder,
    /tmp and /dev/shm can be written. Started as root, the service gives each run a user ID
    of its own from `run_users` and starts bubblewrap as that user, with no capabilities and
    no way to gain privileges."""

    def __init__(self, bwrap, enabled, run_users, toolkit_root, simulator_root=None):
        self.enabled = enabled
        self.bwrap = bwrap
        self.run_users = None
        self.usable = True
        self.problem = None
        # What to do about the problem, when the problem's own text does not say.
        self.cure = ("Install Debian's bubblewrap (0.8 or newer) and python3-seccomp packages "
                     "or restart the service with --no-sandbox to run programs without a sandbox")
        # (path, descriptor, what it is) of each folder shown read-only at its own path.
        self.read_only = []
        self.toolkit_root = None
        self.filter_fd = None
        self.filter_problem = None
        self.landlock = 0
        if not enabled:
            return
        self.landlock = landlock.version()
        if os.geteuid() == 0:
            # Submitted code never runs as root; the process limit also needs another user,
            # since it does not bind root, and one per run, since it counts per user.
            self.run_users = run_users
        try:
            self.filter_fd = syscall_filter.export()
        except syscall_filter.FilterError as exc:
            self.filter_problem = str(exc)
        if toolkit_root:
            self.toolkit_root = toolkit_root
            self.add_read_only(toolkit_root, "nvcc's toolkit folder")
        # The functional simulator's kit (headers, runtime, driver), bound as the toolkit is.
        if simulator_root:
            self.add_read_only(simulator_root, "the simulator's kit")

    def add_read_only(self, path, what):
        """Shows the folder at `path` (absolute, without links) read-only at the same path in
        every later sandbox; `what` names it in the probe's messages. Call it before probe.
        A folder of the system (/usr, /etc) is there anyway."""
        if not self.enabled or any(path == d or path.startswith(d + "/") for d in SYSTEM_DIRS):
            return
        self.read_only.append((path, os.open(path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC),
                               what))
        # A folder before the folders inside it.
        self.read_only.sort()

    def owns(self, uid):
        """Whether a run folder owned by uid may be one of this kind of service's."""
        return uid == os.geteuid() or (self.run_users is not None and uid in self.run_users)

    def describe(self):
        if not self.enabled:
            return "none (--no-sandbox): programs run with the full rights of this user"
        if self.run_users is not None:
            who = (f"a user ID of its own for each run (from {self.run_users.first} to "
                   f"{self.run_users.last})")
        else:
            who = "this user"
        walls = (f"each command in a Landlock domain of its own (ABI {self.landlock})"
                 if self.landlock else "no Landlock in this kernel, so a program can reach "
                 "the memory of its sandbox's shell and escape its limits (not the sandbox)")
        return (f"bubblewrap ({self.bwrap}) with a system-call filter, programs run as {who}; "
                + walls)

    def new_folder(self, base):
        """The RunFolder of a new run, owned by a user ID of its own when there is a range."""
        user = None
        if self.enabled and self.run_users is not None:
            user = self.run_users.allocate()
            if user is None:
                raise OSError(errno.EAGAIN, f"every user ID from {self.run_users.first} to "
                              f"{self.run_users.last} is taken by a run")
        try:
            return RunFolder(base, user)
        except OSError:
            if user is not None:
                user.release()
            raise

    def spawn(self, argv, folder, limits, compiling):
        """The Spawn for argv run in `folder` (a RunFolder), in its src folder. While
        `compiling`, the program the compiler leaves in out/ is copied to the run folder's
        out/program; otherwise that file is copied in as the program."""
        if not self.enabled:
            # No PID namespace here, so the process limit would count every process of this
            # user on the machine; it is left out.
            return Spawn(limits.prlimit_args(with_processes=False) + argv,
                         os.path.join(folder.path, "src"), ())
        fds = []
        try:
            args = self.bwrap_args(folder, limits, compiling, fds)
            program_fd = None
            if compiling:
                program_fd = os.open("out/program", os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                                     | os.O_NOFOLLOW | os.O_CLOEXEC, 0o700, dir_fd=folder.fd)
                fds.append(program_fd)
            report, report_in = os.pipe2(os.O_CLOEXEC)
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise
        fds.append(report_in)
        prefix = []
        if folder.user is not None:
            # bubblewrap itself runs as the run's user: the namespace it makes belongs to that
            # user, and it can bind nothing that user could not reach.
            prefix = [SETPRIV, f"--reuid={folder.user.uid}", f"--regid={folder.user.gid}",
                      "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
                      "--no-new-privs", "--"]
        script = wrapper_script(report_in, program_fd)
        return Spawn(prefix + args + ["--", BASH, "-c", script, "sandbox"]
                     + landlock.launcher() + limits.prlimit_args() + argv, "/", tuple(fds),
                     report)

    def bwrap_args(self, folder, limits, compiling, fds):
        args = [self.bwrap, "--die-with-parent", "--new-session", "--unshare-user",
                "--disable-userns", "--unshare-ipc", "--unshare-pid", "--unshare-net",
                "--unshare-uts", "--unshare-cgroup-try"]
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
        # Memory file systems of bounded sizes: a private /tmp, /dev/shm for POSIX shared
        # memory, and the run's folder, which receives copies of the sources (and of the
        # program): nothing the command writes reaches the host's disk.
        for tmpfs, size, perms in (("/tmp", limits.tmp, "1777"),
                                   ("/dev/shm", limits.tmp, "1777"),
                                   (SANDBOX_FOLDER, limits.disk, "0700")):
            if size:
                args += ["--size", str(size)]
            args += ["--perms", perms, "--tmpfs", tmpfs]
        args += ["--perms", "0700", "--dir", f"{SANDBOX_FOLDER}/src",
                 "--perms", "0700", "--dir", f"{SANDBOX_FOLDER}/out"]
        for name in folder.names:
            fds.append(folder.open("src", name))
            args += ["--perms", "0600", "--file", str(fds[-1]), f"{SANDBOX_FOLDER}/src/{name}"]
        if not compiling:
            fds.append(folder.open("out", "program"))
            if not stat.S_ISREG(os.fstat(fds[-1]).st_mode):
                raise OSError(errno.EINVAL, "the compiled program is not a plain file")
            args += ["--perms", "0700", "--file", str(fds[-1]), PROGRAM]
        # After /tmp, which would hide a folder that lives there; under its own path, whose
        # folders bubblewrap would otherwise make for root alone.
        for path, fd, _ in self.read_only:
            parent = os.path.dirname(path)
            ancestors = []
            while parent not in ("/", "/tmp"):
                ancestors.insert(0, parent)
                parent = os.path.dirname(parent)
            for folder_path in ancestors:
                args += ["--perms", "0755", "--dir", folder_path]
            fds.append(os.dup(fd))
            args += ["--ro-bind-fd", str(fds[-1]), path]
        # Last, once everything is in place: the root and /dev (bubblewrap's own memory file
        # systems, which hold no limit) become read-only; the file systems mounted on them
        # (/submission, /tmp, /dev/shm) keep their own rights.
        args += ["--remount-ro", "/dev", "--remount-ro", "/"]
        fds.append(syscall_filter.reader(self.filter_fd))
        args += ["--seccomp", str(fds[-1])]
        return args + ["--chdir", f"{SANDBOX_FOLDER}/src"]

    @staticmethod
    def read_report(spawn):
        """The file systems (of WATCHED) that the command left full, after it ended. Closes
        the report's descriptor."""
        if spawn.report is None:
            return []
        try:
            os.set_blocking(spawn.report, False)
            text = os.read(spawn.report, 4096).decode("ascii", "replace")
        except OSError:
            text = ""
        finally:
            os.close(spawn.report)
            spawn.report = None
        full = []
        for line in text.splitlines():
            fields = line.split()
            if len(fields) == 5 and fields[0] in WATCHED and fields[1].isdigit() \
                    and fields[4].isdigit() and (int(fields[1]) == 0 or int(fields[4]) == 0):
                full.append(fields[0])
        return full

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
        if self.filter_problem is not None:
            self.usable, self.problem = False, self.filter_problem
            return
        for path, _, what in self.read_only:
            if self.run_users is not None and not reachable_by_others(path):
                self.usable, self.problem = False, (
                    f"{what} {path} is out of reach of the user IDs that run programs (it, "
                    "or a folder above it, is closed to other users); make it readable to "
                    "all or use one in such a place")
                self.cure = None
                return
        folder = None
        try:
            folder = self.new_folder(base)
            spawn = self.spawn(["/bin/true"], folder, Limits(10, 0, 0, 16, 1 << 20, 1 << 20),
                               True)
            try:
                done = subprocess.run(spawn.argv, cwd=spawn.cwd, pass_fds=spawn.pass_fds,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=30, start_new_session=True)
            finally:
                spawn.close()
                self.read_report(spawn)
            if done.returncode != 0:
                why = (done.stderr.decode("utf-8", "replace").strip()
                       or f"exit code {done.returncode}")
                if "disable-userns" in why or "--size" in why:
                    why += " (bubblewrap 0.8 or newer is needed)"
                elif folder.user is not None:
                    why += (f" (bubblewrap runs as user ID {folder.user.uid} here: unprivileged "
                            "user namespaces must be allowed)")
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
