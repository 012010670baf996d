"""The entry point: command words, help screen bytes, version, colour and exit status."""
import subprocess

import pytest

import conftest
from conftest import WINE_CONSOLE, ZENTAVO_BIN, linux_only, run_on_pty_pipe, run_zentavo, windows_only

ESC = b"\x1b"


def run_on_pty(*args, extra_env=None):
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm"}
    env.update(extra_env or {})
    return conftest.run_on_pty([ZENTAVO_BIN, *args], env)


def test_help_screen_bytes_without_colour(help_screen):
    out = help_screen
    assert len(out) == 1797
    assert out.count(b"\n") == 34
    assert ESC not in out
    assert out.startswith(b"Zentavo CLI\nA command-line tool")
    assert out.endswith(b"# Upgrade CLI to latest version\n\n")
    lines = out.split(b"\n")
    assert not any(line.endswith(b" ") for line in lines)
    entries = [l for l in lines if l.startswith(b"  ") and not l.startswith(b"  zentavo")]
    assert entries and all(l[29:30] != b" " and l[28:29] == b" " for l in entries)
    examples = [l for l in lines if l.startswith(b"  zentavo")]
    assert len(examples) == 11 and all(l[68:69] == b"#" for l in examples)
    mode_lines = [l for l in lines if l.startswith(b"  [--mode | -m] MODE")]
    assert len(mode_lines) == 2 and mode_lines[0] == mode_lines[1]


@pytest.mark.parametrize("args", [(), ("help",), ("--help",), ("-h",), ("help", "run")])
def test_help_words_print_the_screen(args, help_screen):
    r = run_zentavo(*args)
    assert (r.stdout, r.stderr, r.returncode) == (help_screen, b"", 0)


@pytest.mark.parametrize("args", [("version",), ("--version",), ("-v",), ("version", "x", "--y")])
def test_version_words(args):
    r = run_zentavo(*args)
    assert (r.stdout, r.stderr, r.returncode) == (b"1.2.0\n", b"", 0)


# After the fixed line, the one command word within two edits (letter case aside, and fewer
# than half the word's length), when there is one.
@pytest.mark.parametrize("word,near", [
    ("RUN", "run"), ("Help", "help"), ("--Version", "--version"), ("-V", "-v"), ("--run", None),
    ("", None), ("versions", "version"), (" run", "run"), ("lsit-gpus", "list-gpus"),
    ("list-gpu", "list-gpus"), ("cuda-verison", "cuda-version"), ("upgarde", "upgrade"),
    ("rnu", "run"), ("x", None), ("-x", None), ("lists", None), ("gpus", None),
])
def test_unknown_words(word, near, help_screen):
    r = run_zentavo(word, "x")
    hint = b"" if near is None else b'did you mean "%s"?\n' % near.encode()
    assert r.stderr == b"unknown command: " + word.encode() + b"\n" + hint
    assert r.stdout == help_screen
    assert r.returncode == 2


@linux_only(WINE_CONSOLE)
def test_colour_on_a_terminal(help_screen):
    out, err, rc = run_on_pty("help")
    assert (err, rc) == (b"", 0)
    assert len(out) == 1851
    assert out.startswith(b"\x1b[36mZentavo CLI\x1b[0m\n")
    assert b"\x1b[36m\nCOMMANDS\x1b[0m\n" in out
    assert out.count(b"\x1b[36m") == 6 and out.count(b"\x1b[0m") == 6
    assert out.replace(b"\x1b[36m", b"").replace(b"\x1b[0m", b"") == help_screen


@linux_only(WINE_CONSOLE)
@pytest.mark.parametrize("env", [{"NO_COLOR": "1"}, {"TERM": "dumb"}])
def test_colour_turned_off_on_a_terminal(env, help_screen):
    out, _, rc = run_on_pty("help", extra_env=env)
    assert rc == 0
    assert out == help_screen


@linux_only(WINE_CONSOLE)
def test_empty_no_color_keeps_colour():
    out, _, _ = run_on_pty("help", extra_env={"NO_COLOR": ""})
    assert len(out) == 1851


def test_closed_stdout_is_not_fatal():
    # A reader that goes away must not kill the client with SIGPIPE.
    proc = subprocess.Popen([ZENTAVO_BIN, "help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    proc.stdout.close()
    assert proc.wait(timeout=10) == 0
    assert proc.stderr.read() == b""


MSYS_PIPE = "msys-1888ae32e00d56aa-pty0-to-master"


@windows_only()
@pytest.mark.parametrize("pipe,coloured", [
    (MSYS_PIPE, True),
    ("cygwin-0123456789abcdef-pty3-from-master", True),
    ("msys-1888ae32e00d56aa-pty0-to-slave", False),
    ("msys--pty0-to-master", False),
    ("zentavo-test-pipe", False),
])
def test_colour_through_a_cygwin_or_msys_pipe(pipe, coloured, help_screen):
    r = run_on_pty_pipe(pipe, "help")
    assert (r.stderr, r.returncode) == (b"", 0)
    plain = help_screen
    if coloured:
        assert len(r.stdout) == 1851
        assert r.stdout.count(b"\x1b[36m") == 6
        assert r.stdout.replace(b"\x1b[36m", b"").replace(b"\x1b[0m", b"") == plain
    else:
        assert r.stdout == plain


@windows_only()
@pytest.mark.parametrize("env", [{"NO_COLOR": "1"}, {"TERM": "dumb"}])
def test_colour_turned_off_on_a_cygwin_or_msys_pipe(env, help_screen):
    r = run_on_pty_pipe(MSYS_PIPE, "help", extra_env=env)
    assert (r.stdout, r.returncode) == (help_screen, 0)
