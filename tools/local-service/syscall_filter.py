"""The system-call filter of every sandboxed command, built with libseccomp (Debian's
python3-seccomp) and handed to bubblewrap as compiled BPF (its --seccomp option).

It follows the default seccomp profile of the Docker (Moby) container engine, as that
profile stands for a container with no added capability: the calls below are allowed, every
other one fails with EPERM, clone only without namespace flags, clone3 with ENOSYS (the C
library then falls back to clone, whose flags a filter can see), personality only for the
default domains. Stricter than it in two ways: ptrace and process_vm_readv/writev stay denied
(that profile allows them on kernels from 4.8 on; a program could then stop and read its
parent in the sandbox, and with no Yama here nothing else would stop it), and so does
io_uring, as later versions of that profile do (its calls escape a filter's view).

Names resolve per architecture: a name the processor has no call of (open on AArch64), or
one this libseccomp does not know yet, is left out, and stays denied."""
import errno
import fcntl
import os

try:
    import seccomp
except ImportError:
    seccomp = None

ALLOWED = """
accept accept4 access adjtimex alarm bind brk cachestat capget capset chdir chmod chown
chown32 clock_adjtime clock_adjtime64 clock_getres clock_getres_time64 clock_gettime
clock_gettime64 clock_nanosleep clock_nanosleep_time64 close close_range connect
copy_file_range creat dup dup2 dup3 epoll_create epoll_create1 epoll_ctl epoll_ctl_old
epoll_pwait epoll_pwait2 epoll_wait epoll_wait_old eventfd eventfd2 execve execveat exit
exit_group faccessat faccessat2 fadvise64 fadvise64_64 fallocate fanotify_mark fchdir fchmod
fchmodat fchmodat2 fchown fchown32 fchownat fcntl fcntl64 fdatasync fgetxattr flistxattr
flock fork fremovexattr fsetxattr fstat fstat64 fstatat64 fstatfs fstatfs64 fsync ftruncate
ftruncate64 futex futex_requeue futex_time64 futex_wait futex_waitv futex_wake futimesat
getcpu getcwd getdents getdents64 getegid getegid32 geteuid geteuid32 getgid getgid32
getgroups getgroups32 getitimer getpeername getpgid getpgrp getpid getppid getpriority
getrandom getresgid getresgid32 getresuid getresuid32 getrlimit get_robust_list getrusage
getsid getsockname getsockopt get_thread_area gettid gettimeofday getuid getuid32 getxattr
inotify_add_watch inotify_init inotify_init1 inotify_rm_watch io_cancel ioctl io_destroy
io_getevents io_pgetevents io_pgetevents_time64 ioprio_get ioprio_set io_setup io_submit ipc
kill landlock_add_rule landlock_create_ruleset landlock_restrict_self lchown lchown32
lgetxattr link linkat listen listxattr llistxattr _llseek lremovexattr lseek lsetxattr lstat
lstat64 madvise map_shadow_stack membarrier memfd_create memfd_secret mincore mkdir mkdirat
mknod mknodat mlock mlock2 mlockall mmap mmap2 mprotect mq_getsetattr mq_notify mq_open
mq_timedreceive mq_timedreceive_time64 mq_timedsend mq_timedsend_time64 mq_unlink mremap
msgctl msgget msgrcv msgsnd msync munlock munlockall munmap name_to_handle_at nanosleep
newfstatat _newselect open openat openat2 pause pidfd_open pidfd_send_signal pipe pipe2
pkey_alloc pkey_free pkey_mprotect poll ppoll ppoll_time64 prctl pread64 preadv preadv2
prlimit64 process_mrelease pselect6 pselect6_time64 pwrite64 pwritev pwritev2 read readahead
readlink readlinkat readv recv recvfrom recvmmsg recvmmsg_time64 recvmsg remap_file_pages
removexattr rename renameat renameat2 restart_syscall rmdir rseq rt_sigaction rt_sigpending
rt_sigprocmask rt_sigqueueinfo rt_sigreturn rt_sigsuspend rt_sigtimedwait
rt_sigtimedwait_time64 rt_tgsigqueueinfo sched_getaffinity sched_getattr sched_getparam
sched_get_priority_max sched_get_priority_min sched_getscheduler sched_rr_get_interval
sched_rr_get_interval_time64 sched_setaffinity sched_setattr sched_setparam
sched_setscheduler sched_yield seccomp select semctl semget semop semtimedop
semtimedop_time64 send sendfile sendfile64 sendmmsg sendmsg sendto setfsgid setfsgid32
setfsuid setfsuid32 setgid setgid32 setgroups setgroups32 setitimer setpgid setpriority
setregid setregid32 setresgid setresgid32 setresuid setresuid32 setreuid setreuid32
setrlimit set_robust_list setsid setsockopt set_thread_area set_tid_address setuid setuid32
setxattr shmat shmctl shmdt shmget shutdown sigaltstack signalfd signalfd4 sigprocmask
sigreturn socketcall socketpair splice stat stat64 statfs statfs64 statx symlink symlinkat
sync sync_file_range syncfs sysinfo tee tgkill time timer_create timer_delete
timer_getoverrun timer_gettime timer_gettime64 timer_settime timer_settime64 timerfd_create
timerfd_gettime timerfd_gettime64 timerfd_settime timerfd_settime64 times tkill truncate
truncate64 ugetrlimit umask uname unlink unlinkat utime utimensat utimensat_time64 utimes
vfork vmsplice wait4 waitid waitpid write writev
""".split()
# Calls of one processor family alone.
ALLOWED_ON = {"X86_64": ("arch_prctl", "modify_ldt")}
# CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID and
# CLONE_NEWNET: a clone with any of them fails.
NAMESPACE_FLAGS = 0x7E020000
# PER_LINUX, PER_LINUX32, UNAME26, both, and 0xffffffff, which only asks for the current one.
PERSONALITIES = (0x0, 0x8, 0x20000, 0x20008, 0xFFFFFFFF)
AF_VSOCK = 40


class FilterError(Exception):
    """The filter cannot be made here; the message says why, for people."""


def build(arch=None):
    """The filter as a libseccomp SyscallFilter, for `arch` (a seccomp.Arch; the machine's
    own when None)."""
    if seccomp is None:
        raise FilterError("the sandbox's system-call filter needs Python's seccomp module "
                          "(Debian package python3-seccomp), which is not installed")
    filt = seccomp.SyscallFilter(seccomp.ERRNO(errno.EPERM))
    # system_arch() gives the token unsigned, Arch's constants hold it signed.
    native = seccomp.system_arch() - (1 << 32 if seccomp.system_arch() >= 1 << 31 else 0)
    if arch is not None and arch != native:
        filt.add_arch(arch)
        filt.remove_arch(seccomp.Arch.NATIVE)
    else:
        arch = native
    # Calls of another ABI (32-bit x86 on x86-64, 32-bit Arm on AArch64) would pass a filter
    # written for this one's numbers: they end the process.
    filt.set_attr(seccomp.Attr.ACT_BADARCH, seccomp.KILL_PROCESS)
    family = next((name for name in ALLOWED_ON if getattr(seccomp.Arch, name) == arch), None)

    def add(action, name, *args):
        if seccomp.resolve_syscall(arch, name) >= 0:
            filt.add_rule(action, name, *args)

    for name in ALLOWED + list(ALLOWED_ON.get(family, ())):
        add(seccomp.ALLOW, name)
    # s390 alone passes clone's flags second.
    flags = 1 if arch in (seccomp.Arch.S390, seccomp.Arch.S390X) else 0
    add(seccomp.ALLOW, "clone", seccomp.Arg(flags, seccomp.MASKED_EQ, NAMESPACE_FLAGS, 0))
    add(seccomp.ERRNO(errno.ENOSYS), "clone3")
    for persona in PERSONALITIES:
        add(seccomp.ALLOW, "personality", seccomp.Arg(0, seccomp.EQ, persona))
    add(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.NE, AF_VSOCK))
    return filt


def export():
    """The machine's filter as compiled BPF in a sealed memory file; returns its descriptor
    (see reader)."""
    try:
        filt = build()
        fd = os.memfd_create("zentavo-syscall-filter", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    except (OSError, RuntimeError, ValueError) as exc:
        raise FilterError(f"the sandbox's system-call filter cannot be made: {exc}") from None
    try:
        with os.fdopen(os.dup(fd), "wb") as out:
            filt.export_bpf(out)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK
                    | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE)
    except (OSError, RuntimeError) as exc:
        os.close(fd)
        raise FilterError(f"the sandbox's system-call filter cannot be exported: {exc}") from None
    return fd


def reader(fd):
    """A new descriptor that reads the exported filter from its start: bubblewrap reads the
    one it is given to the end."""
    return os.open(f"/proc/self/fd/{fd}", os.O_RDONLY | os.O_CLOEXEC)
