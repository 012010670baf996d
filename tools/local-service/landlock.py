"""A Landlock domain of its own for every sandboxed command, so that it cannot reach the two
processes of its sandbox that carry no limits: bubblewrap's init and the sandbox's shell.

The system-call filter refuses ptrace and process_vm_readv/writev, but /proc/PID/mem gives the
same access to a process of the same user, and where no Yama restricts it nothing else does: a
program could rewrite its shell and so escape the prlimit limits. A process in a Landlock
domain may reach in that way only processes in the same domain or in one nested in it, so a
launcher puts the command into a domain before it starts it.

The domain itself forbids only making device nodes (nobody in the sandbox may anyway); a
ruleset must forbid something."""
import ctypes

# perl (perl-base, which every Debian system has) rather than Python: it starts in a few
# milliseconds and leaves the signals' dispositions alone (Python ignores SIGPIPE and SIGXFSZ,
# and a command would inherit that).
PERL = "/usr/bin/perl"
# landlock_create_ruleset and landlock_restrict_self: one number on every processor.
CREATE_RULESET, RESTRICT_SELF = 444, 446
CREATE_RULESET_VERSION = 1
# LANDLOCK_ACCESS_FS_MAKE_CHAR and LANDLOCK_ACCESS_FS_MAKE_BLOCK.
HANDLED = (1 << 6) | (1 << 11)
# Runs as `perl -e LAUNCHER COMMAND...`. A kernel without Landlock (ENOSYS), or with it
# switched off (EOPNOTSUPP), runs the command as it is; the service said so at start.
LAUNCHER = f"""my $attr = pack("Q", {HANDLED});
my $ruleset = syscall({CREATE_RULESET}, $attr, 8, 0);
my $failed = "local service: cannot start the command in a Landlock domain";
if ($ruleset >= 0) {{
    syscall({RESTRICT_SELF}, $ruleset, 0) == 0 or die "$failed: $!\\n";
}} elsif (!$!{{ENOSYS}} && !$!{{EOPNOTSUPP}}) {{
    die "$failed: $!\\n";
}}
exec {{ $ARGV[0] }} @ARGV or die "local service: cannot start $ARGV[0]: $!\\n";
"""


def launcher():
    """The start of a command line that runs the rest in a Landlock domain of its own."""
    return [PERL, "-e", LAUNCHER, "--"]


def version():
    """This kernel's Landlock ABI version, or 0 when it has none or has it switched off."""
    libc = ctypes.CDLL(None, use_errno=True)
    return max(libc.syscall(CREATE_RULESET, None, 0, CREATE_RULESET_VERSION), 0)
