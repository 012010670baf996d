"""The manual page: it renders without warnings, and its commands and options are the
program's."""
import os
import re
import subprocess

import pytest

from conftest import run_zentavo

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(SOURCE_DIR, "doc", "zentavo.1")
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "ENVIRONMENT", "EXIT STATUS", "FILES",
            "EXAMPLES", "SEE ALSO"]


def render(width):
    env = {"PATH": "/usr/bin:/bin", "MANWIDTH": str(width), "LANG": "C.UTF-8", "HOME": "/tmp"}
    out = subprocess.run(["man", "--warnings=w", "-l", PAGE], capture_output=True, text=True,
                         env=env, timeout=60)
    return out


@pytest.fixture(scope="module")
def sections():
    """The page rendered wide enough that no heading wraps, cut into its sections."""
    text = render(200).stdout
    found, name = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]*[A-Z]", line):
            name = line
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def page_commands(lines):
    """{command words: [option words]} from the COMMANDS section: an entry's heading names
    the command and its aliases ("help, --help, -h"); option headings list their spellings."""
    commands, current = {}, None
    for line in lines:
        entry = re.match(r" {7}(\S.*)", line)
        option = re.match(r" {14}(-\S.*)", line)
        if entry:
            current = tuple(part.split()[0] for part in entry.group(1).split(", "))
            commands[current] = []
        elif option and current:
            commands[current] += [part.split()[0] for part in option.group(1).split(", ")]
    return commands


def program_commands():
    """The command words and each command's options, as the help screen lists them."""
    screen = run_zentavo("--help", extra_env={"NO_COLOR": "1"}).stdout.decode()
    words, options, heading = [], {}, None
    for line in screen.splitlines():
        if line and not line.startswith(" "):
            heading = line
        elif heading in ("COMMANDS", "UTILITY COMMANDS") and line.strip():
            words.append(line.split()[0])
        elif heading and heading.endswith(" OPTIONS") and line.strip():
            command = {"RUN OPTIONS": "run", "CUDA VERSION OPTIONS": "cuda-version"}[heading]
            options.setdefault(command, []).extend(re.findall(r"-[-\w]+", line.split("]")[0]))
    return words, options


def option_listing(command):
    """The options the command's own "-h" lists."""
    r = run_zentavo(command, "-h")
    assert r.returncode == 0
    return re.findall(r"^\s+(-\w), (--[\w-]+)", r.stderr.decode(), re.M)


def test_renders_without_warnings():
    out = render(80)
    assert out.returncode == 0
    assert out.stderr == ""
    assert "zentavo run" in out.stdout


def test_sections_in_order(sections):
    assert list(sections) == SECTIONS
    assert all(any(line.strip() for line in body) for body in sections.values())


def test_header_names_the_program_version():
    with open(PAGE, encoding="utf-8") as f:
        header = f.readline()
    version = run_zentavo("--version").stdout.decode().strip()
    assert f'"zentavo {version}"' in header


def test_commands_and_options_match_the_program(sections):
    page = page_commands(sections["COMMANDS"])
    words, options = program_commands()
    for word in words:
        assert any(word in entry for entry in page), word
    for entry, page_options in page.items():
        assert any(w in words for w in entry), entry
        # Aliases do what the listed word does (only help and version have them, and neither
        # touches the network).
        if len(entry) > 1:
            first = run_zentavo(entry[0])
        for alias in entry[1:]:
            other = run_zentavo(alias)
            assert (other.returncode, other.stdout, other.stderr) == (
                first.returncode, first.stdout, first.stderr), (entry[0], alias)
        command = entry[0]
        assert sorted(page_options) == sorted(options.get(command, [])), command
        if command in options:
            listed = [w for pair in option_listing(command) for w in pair]
            assert sorted(listed) == sorted(page_options), command


def test_environment_and_exit_statuses(sections):
    env = " ".join(sections["ENVIRONMENT"])
    for name in ("ZENTAVO_SERVICE_URL", "NO_COLOR", "TERM", "HTTPS_PROXY", "HTTP_PROXY",
                 "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        assert name in env, name
    statuses = re.findall(r"^ {7}(\d)\s", "\n".join(sections["EXIT STATUS"]), re.M)
    assert statuses == ["0", "1", "2", "3"]
