#!/usr/bin/python3
"""Runs the simulator's own CUDA programs (cases/*.cu, or a folder per multi-file case)
through the driver and checks what each says it expects in its leading comments:

  // expect-exit: N            the program's exit status (default 0)
  // expect-compile-error      the compile fails; with expect-stderr the driver's message
  // expect-stdout: TEXT       a line standard output must hold, in this order
  // expect-stderr: TEXT       a line (or part of one) standard error must hold
  // expect-build-stderr: TEXT part of a line the driver's standard error must hold (a
                               warning of a compile that succeeds)
  // env: NAME=VALUE           set for the run
  // build-flag: FLAG          passed to the driver
  // needs-file: PATH           skipped (and said so) where PATH is missing: an optional
                               package the case needs (scripts/install-deps.sh installs it)

Self-checking programs print PASS as their last line. Exit status 0 when all cases pass.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(os.path.dirname(HERE), "driver", "zsim_cc.py")


def expectations(text):
    want = {"exit": 0, "compile_error": False, "stdout": [], "stderr": [], "build_stderr": [],
            "env": {}, "flags": [], "needs": []}
    for line in text.splitlines():
        m = re.match(r"\s*//\s*(expect-exit|expect-compile-error|expect-stdout|expect-stderr|expect-build-stderr|env|build-flag|needs-file)\b:?\s?(.*)$", line)
        if not m:
            continue
        key, value = m.group(1), m.group(2)
        if key == "expect-exit":
            want["exit"] = int(value)
        elif key == "expect-compile-error":
            want["compile_error"] = True
        elif key == "expect-stdout":
            want["stdout"].append(value)
        elif key == "expect-stderr":
            want["stderr"].append(value)
        elif key == "expect-build-stderr":
            want["build_stderr"].append(value)
        elif key == "build-flag":
            want["flags"].append(value)
        elif key == "needs-file":
            want["needs"].append(value)
        else:
            name, _, v = value.partition("=")
            want["env"][name] = v
    return want


def in_order(lines, wanted, exact):
    i = 0
    for w in wanted:
        while i < len(lines) and not (lines[i] == w if exact else w in lines[i]):
            i += 1
        if i == len(lines):
            return w
        if exact:
            i += 1
    return None


def run_case(path, args, work):
    kit = args.kit
    name = os.path.basename(path)
    if os.path.isdir(path):
        sources = sorted(os.path.join(path, f) for f in os.listdir(path)
                         if f.endswith((".cu", ".cpp", ".cc", ".c")))
        main = next((s for s in sources if s.endswith("main.cu")), sources[0])
    else:
        sources = [path]
        main = path
    with open(main) as f:
        want = expectations(f.read())
    missing = [p for p in want["needs"] if not os.path.exists(p)]
    if missing:
        return ("SKIP", f"{name}: {missing[0]} is not installed")
    program = os.path.join(work, name + ".bin")
    cwd = None
    if not os.path.isdir(path):
        # A case of one file is a submission of its own, compiled in its folder as the
        # local service compiles one, so that reports name the file as the user wrote it.
        cwd = os.path.join(work, name + ".src")
        os.makedirs(cwd)
        shutil.copy(path, cwd)
        sources = [name]
        kit = os.path.abspath(kit)
    built = subprocess.run([sys.executable, DRIVER, "--kit", kit, "--cxx", args.cxx, "--cc",
                            args.cc, *want["flags"], "-o", program, *sources],
                           capture_output=True, text=True, cwd=cwd)
    if want["compile_error"]:
        if built.returncode == 0:
            return f"{name}: compiled, but should have failed"
        missing = in_order(built.stderr.splitlines(), want["stderr"], False)
        return f"{name}: compiler's stderr lacks {missing!r}:\n{built.stderr}" if missing else None
    if built.returncode != 0:
        return f"{name}: compile failed:\n{built.stderr[-3000:]}"
    missing = in_order(built.stderr.splitlines(), want["build_stderr"], False)
    if missing is not None:
        return f"{name}: the driver's stderr lacks {missing!r}:\n{built.stderr[-3000:]}"
    env = dict(os.environ, **want["env"])
    env.setdefault("ZSIM_THREADS", "4")
    try:
        done = subprocess.run([*args.emulator, program], capture_output=True, text=True, timeout=120, env=env,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return f"{name}: did not end within 120 s"
    out, err = done.stdout.splitlines(), done.stderr.splitlines()
    problems = []
    if done.returncode != want["exit"]:
        problems.append(f"exit status {done.returncode}, expected {want['exit']}")
    missing = in_order(out, want["stdout"], True)
    if missing is not None:
        problems.append(f"stdout lacks {missing!r}")
    missing = in_order(err, want["stderr"], False)
    if missing is not None:
        problems.append(f"stderr lacks {missing!r}")
    if problems:
        return (f"{name}: " + "; ".join(problems) + "\n--- stdout:\n" + done.stdout[-2000:] +
                "--- stderr:\n" + done.stderr[-2000:])
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kit", default=os.environ.get("ZSIM_KIT"))
    p.add_argument("--cxx", default="g++")
    p.add_argument("--cc", default="gcc")
    p.add_argument("--emulator", action="append", default=[],
                   help="runs the programs under this (qemu-user for a cross build)")
    p.add_argument("cases", nargs="*")
    args = p.parse_args()
    folder = os.path.join(HERE, "cases")
    cases = args.cases or sorted(os.path.join(folder, c) for c in os.listdir(folder))
    with tempfile.TemporaryDirectory(prefix="zsim-cases-") as work:
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda c: run_case(c, args, work), cases))
    skipped = [r[1] for r in results if isinstance(r, tuple)]
    failures = [r for r in results if r and not isinstance(r, tuple)]
    for r in skipped:
        print("SKIP " + r)
    for r in failures:
        print("FAIL " + r)
    print(f"{len(cases) - len(failures) - len(skipped)} of {len(cases)} cases passed"
          + (f", {len(skipped)} skipped" if skipped else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
