"""The local service's system-call filter as each processor would get it: the probe
(test_local_service_probe.py) tries this machine's from inside a sandbox; these read the
rules themselves, for x86-64 and AArch64 alike."""
import errno
import re
import sys
import tempfile

import pytest

from conftest import program_independent
from local_service_harness import SERVICE_DIR

sys.path.insert(0, SERVICE_DIR)
import syscall_filter  # noqa: E402

pytestmark = program_independent()

DENIED = ("ptrace", "process_vm_readv", "process_vm_writev", "kexec_load", "kexec_file_load",
          "init_module", "finit_module", "delete_module", "bpf", "perf_event_open",
          "userfaultfd", "keyctl", "add_key", "request_key", "mount", "umount2", "pivot_root",
          "unshare", "setns", "acct", "swapon", "swapoff", "reboot", "settimeofday",
          "clock_settime", "io_uring_setup", "io_uring_enter", "chroot", "open_by_handle_at")


@pytest.mark.parametrize("arch", ["X86_64", "AARCH64"])
def test_the_system_call_filter_for_each_processor(arch):
    """What a program may not do is not in the filter (so its default, EPERM, holds), and
    what every program needs is."""
    import seccomp  # python3-seccomp, which scripts/install-deps.sh installs
    filt = syscall_filter.build(getattr(seccomp.Arch, arch))
    with tempfile.TemporaryFile("w+") as out:
        filt.export_pfc(out)
        out.seek(0)
        text = out.read()
    # Each call's rule: what follows its "if ($syscall == N)" line.
    rules = {name: body.strip() for name, body in re.findall(
        r'# filter for syscall "(\w+)" .*\n  if \(\$syscall == \d+\)\n((?:    .*\n)*)', text)}
    assert f"# filter for arch {arch.lower()} " in text
    assert ("  # default action\n  action ERRNO(1);\n"
            "# invalid architecture action\naction KILL_PROCESS;\n") in text
    assert not set(DENIED) & set(rules)
    for name in ("execve", "mmap", "futex", "rt_sigaction", "prctl", "wait4", "exit_group"):
        assert rules[name] == "action ALLOW;", name
    assert rules["clone3"] == f"action ERRNO({errno.ENOSYS});"
    # clone and personality pass only with some arguments.
    for name in ("clone", "personality"):
        assert rules[name].startswith("if ($a0") and "action ALLOW;" in rules[name], name
