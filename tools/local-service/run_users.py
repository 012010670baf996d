"""The user IDs that run submitted programs when the service runs as root: each run gets one
of its own from a range of unused IDs, so that the process limit (RLIMIT_NPROC, which counts
per real user ID) binds that run alone, and gives it back when the run ends."""
import errno
import fcntl
import grp
import os
import pwd

# Well above the IDs of people and system accounts (and above sssd's default ID-mapping
# range, which ends at 2000200000), below 2^31 and below systemd's ranges at 0x7FFE0000.
DEFAULT_RANGE = (2099200000, 2099265535)
# One locked file per ID in use. The kernel releases the lock when the service that holds it
# ends, however it ends, and two services on one machine never take one ID: not even services
# in network namespaces of their own, which an abstract socket name would not tell apart.
LOCK_FOLDER = "/run/lock/zentavo-local-service"


def parse_range(text):
    """"FIRST-LAST" -> (first, last); ValueError when it is not such a range."""
    first, sep, last = text.partition("-")
    if not sep:
        raise ValueError(f"{text!r} is not FIRST-LAST")
    first, last = int(first), int(last)
    if not 1 <= first <= last < 2 ** 31 - 1:
        raise ValueError(f"{text!r} is not a range of user IDs between 1 and {2 ** 31 - 2}")
    return first, last


def ids_in_use():
    """The real, effective and saved user IDs of every process on the machine."""
    used = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status", "rb") as status:
                for line in status:
                    if line.startswith(b"Uid:"):
                        used.update(int(field) for field in line.split()[1:4])
                        break
        except (OSError, ValueError):
            continue
    return used


def known_to_the_system(uid):
    for lookup in (pwd.getpwuid, grp.getgrgid):
        try:
            lookup(uid)
            return True
        except KeyError:
            pass
    return False


class RunUser:
    """One allocated ID (used as user and group ID); `release` gives it back."""

    def __init__(self, pool, uid, lock):
        self.pool, self.uid, self.gid, self.lock = pool, uid, uid, lock

    def release(self):
        if self.lock is not None:
            self.lock.close()
            self.lock = None


class RunUsers:
    """Hands out the IDs of the range in turn, skipping any that an account or group holds,
    that a process runs as (a run of a killed service still dying, or a stranger) or that
    another service holds."""

    def __init__(self, first, last):
        self.first, self.last = first, last
        self.next = first

    def __contains__(self, uid):
        return self.first <= uid <= self.last

    def allocate(self):
        """A RunUser, or None when every ID of the range is taken."""
        busy = ids_in_use()
        size = self.last - self.first + 1
        for _ in range(size):
            uid = self.next
            self.next = self.first if uid == self.last else uid + 1
            if uid in busy or known_to_the_system(uid):
                continue
            os.makedirs(LOCK_FOLDER, mode=0o700, exist_ok=True)
            lock = open(os.path.join(LOCK_FOLDER, f"uid-{uid}"), "wb")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as exc:
                lock.close()
                if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                    continue
                raise
            return RunUser(self, uid, lock)
        return None
