"""Tab completion in bash, zsh and fish: what a tab offers after each part of a command line,
and how a GPU model with spaces lands on the line."""
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import time

import pytest

from conftest import ZENTAVO_BIN, run_zentavo

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
COMPLETIONS = os.path.join(SOURCE_DIR, "completions")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def program_gpus():
    """The GPU models of the program's own table."""
    with open(os.path.join(SOURCE_DIR, "src", "protocol", "modes.cpp"), encoding="utf-8") as f:
        table = re.search(r"kGpus = \{(.*?)\};", f.read(), re.S).group(1)
    return set(re.findall(r'"([^"]*)"', table))


GPUS = program_gpus()
MODES = {"functional", "cycle-accurate"}
COMMANDS = {"run", "list-gpus", "cuda-version", "upgrade", "help", "version"}

# (what was typed, what a tab offers); folders are compared without a trailing "/".
CASES = [
    ("zentavo ", COMMANDS),
    ("zentavo cu", {"cuda-version"}),
    ("zentavo run --gpu ", GPUS),
    ("zentavo run -g RTX", {"RTX 2060 Super", "RTX 3070"}),
    ("zentavo run kernel.cu --mode ", MODES),
    ("zentavo run -m c", {"cycle-accurate"}),
    ("zentavo run --", {"--mode", "--gpu", "--help"}),
    ("zentavo run ", {"kernel.cu", "notes.txt", "src"}),
    ("zentavo run --mode functional k", {"kernel.cu"}),
    ("zentavo cuda-version --mode ", MODES),
    ("zentavo cuda-version --", {"--mode", "--help"}),
    ("zentavo list-gpus ", set()),
]


@pytest.fixture
def workdir(tmp_path):
    """A folder to complete file names in."""
    (tmp_path / "kernel.cu").write_text("")
    (tmp_path / "notes.txt").write_text("")
    (tmp_path / "src").mkdir()
    return tmp_path


def test_offered_names_are_what_the_program_accepts():
    # Without files the program stops at the missing operand, after it has checked the values.
    for name in GPUS:
        r = run_zentavo("run", "--gpu", name)
        assert r.returncode == 2 and b"at least one file" in r.stderr, name
    for mode in MODES:
        for command in (["run", "--mode", mode], ["cuda-version", "--mode", mode, "extra"]):
            r = run_zentavo(*command)
            assert r.returncode == 2 and b"invalid mode" not in r.stderr, command


# bash: the completion function, called the way readline calls it: the words of the line as
# bash splits them (quotes kept, "=" a word of its own), the line, the cursor at its end.

BASH_DRIVER = r'''
source "$1"
source "$2"
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
shift 3
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
_zentavo zentavo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def bash_offers(words, cwd, line=None):
    out = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", BASH_COMPLETION,
         os.path.join(COMPLETIONS, "zentavo.bash"), line or " ".join(words), *words],
        cwd=cwd, capture_output=True, text=True, timeout=30, env={"PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stderr
    return [w for w in out.stdout.split("\n") if w]


@pytest.mark.parametrize("line,expected", CASES)
def test_bash_offers(line, expected, workdir):
    offered = bash_offers(line.split(" "), workdir)
    assert {w.rstrip("/").replace("\\ ", " ") for w in offered} == expected


@pytest.mark.parametrize("words,offered", [
    (["--gpu", r"RTX\ 2"], [r"RTX\ 2060\ Super"]),
    (["--gpu", '"RTX 2'], ["RTX 2060 Super"]),
    (["-g", "'TITAN"], ["TITAN V"]),
    (["--gpu", "GTX"], [r"GTX\ TITAN\ X"]),
    (["--gpu", "=", "GV"], ["GV100"]),
    (["--mode", "=", "cy"], ["cycle-accurate"]),
])
def test_bash_quotes_and_splits(words, offered, workdir):
    words = ["zentavo", "run", *words]
    line = " ".join(words).replace(" = ", "=")
    assert bash_offers(words, workdir, line) == offered


# zsh: an interactive shell on a pseudo-terminal. compadd is wrapped to record what each
# completion offers, and a key bound after the tab writes the edited line.

ZSH_SETUP = r'''
PS1='' RPS1='' PS2=''
unsetopt beep
fpath=({completions} $fpath)
autoload -Uz compinit && compinit -u -d {tmp}/zcompdump
compadd() {{
  if (( ${{@[(I)-[OAD]*]}} )); then builtin compadd "$@"; return; fi
  local -a __offered
  builtin compadd -O __offered "$@"
  (( $#__offered )) && print -rl -- $__offered >> {tmp}/offered
  builtin compadd "$@"
}}
zentavo-save-line() {{ print -r -- "$BUFFER" > {tmp}/line.part && mv {tmp}/line.part {tmp}/line; }}
zle -N zentavo-save-line
bindkey '^X^W' zentavo-save-line
print RE''ADY
'''


class ZshSession:
    def __init__(self, cwd, tmp):
        self.tmp = str(tmp)
        self.master, slave = pty.openpty()
        env = {"PATH": "/usr/bin:/bin", "HOME": self.tmp, "ZDOTDIR": self.tmp, "TERM": "xterm"}
        self.proc = subprocess.Popen(["zsh", "-f", "-i"], stdin=slave, stdout=slave, stderr=slave,
                                     cwd=cwd, env=env, start_new_session=True)
        os.close(slave)
        self.output = b""
        os.write(self.master, ZSH_SETUP.format(completions=COMPLETIONS, tmp=self.tmp).encode())
        self._wait(lambda: b"READY\r\n" in self.output, "the shell to start")
        # Keys typed before the line editor reads again would be taken by the terminal's
        # cooked mode; zle turns on bracketed paste when it starts reading.
        self._wait(lambda: b"\x1b[?2004h" in self.output.split(b"READY\r\n", 1)[1],
                   "the line editor")

    def _wait(self, done, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError(f"zsh: timed out waiting for {what}; screen: {self.output[-400:]!r}")
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    raise AssertionError(f"zsh ended; screen: {self.output[-400:]!r}")

    def complete(self, line):
        """Types line and a tab; returns (what was offered, the line after the tab)."""
        for name in ("offered", "line"):
            if os.path.exists(os.path.join(self.tmp, name)):
                os.remove(os.path.join(self.tmp, name))
        os.write(self.master, line.encode() + b"\t\x18\x17")
        saved = os.path.join(self.tmp, "line")
        self._wait(lambda: os.path.exists(saved), f"the completion of {line!r}")
        os.write(self.master, b"\x15")  # clears the line for the next case
        offered = os.path.join(self.tmp, "offered")
        with open(saved, encoding="utf-8") as f:
            after = f.read().rstrip("\n")
        if not os.path.exists(offered):
            return [], after
        with open(offered, encoding="utf-8") as f:
            return f.read().splitlines(), after

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.master)


@pytest.fixture(scope="module")
def zsh(tmp_path_factory):
    work = tmp_path_factory.mktemp("zsh-work")
    (work / "kernel.cu").write_text("")
    (work / "notes.txt").write_text("")
    (work / "src").mkdir()
    session = ZshSession(work, tmp_path_factory.mktemp("zsh-home"))
    yield session
    session.close()


@pytest.mark.parametrize("line,expected", CASES)
def test_zsh_offers(line, expected, zsh):
    offered, _ = zsh.complete(line)
    assert {w.rstrip("/") for w in offered} == expected


@pytest.mark.parametrize("typed,after", [
    (r"zentavo run --gpu RTX\ 20", r"zentavo run --gpu RTX\ 2060\ Super "),
    ('zentavo run -g "RTX 20', 'zentavo run -g "RTX 2060 Super" '),
    ("zentavo run --gpu=GV", "zentavo run --gpu=GV100 "),
    ("zentavo run -mcy", "zentavo run -mcycle-accurate "),
    ("zentavo cuda-version --mode f", "zentavo cuda-version --mode functional "),
])
def test_zsh_completes_the_line(typed, after, zsh):
    assert zsh.complete(typed)[1] == after


# fish: `complete -C` answers with what a tab would offer. fish loads a command's completions
# only when the command exists, so the built binary is on PATH.

def fish_offers(line, cwd):
    path = os.path.dirname(os.path.abspath(ZENTAVO_BIN)) + ":/usr/bin:/bin"
    script = f"set -p fish_complete_path {shlex.quote(COMPLETIONS)}; complete -C {shlex.quote(line)}"
    out = subprocess.run(["fish", "--no-config", "-c", script], cwd=cwd, capture_output=True,
                         text=True, timeout=30, env={"PATH": path, "HOME": str(cwd)})
    assert out.returncode == 0, out.stderr
    return [w.split("\t")[0] for w in out.stdout.split("\n") if w]


@pytest.mark.parametrize("line,expected", CASES)
def test_fish_offers(line, expected, workdir):
    if os.path.basename(ZENTAVO_BIN) != "zentavo":
        pytest.skip("fish completes commands named zentavo only")
    assert {w.rstrip("/") for w in fish_offers(line, workdir)} == expected


def test_shells_are_there():
    # The completions are only checked when every shell runs; a missing one is a set-up fault.
    for shell in ("bash", "zsh", "fish"):
        assert shutil.which(shell, path="/usr/bin:/bin"), shell
    assert os.path.exists(BASH_COMPLETION)
