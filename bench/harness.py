#!/usr/bin/python3
"""Checks and times every scenario x tool and prints one table. Called by bench/run.sh, which
builds the tools and generates the data; see bench/README.md.

    harness.py --bin DIR --data DIR --zentavo PATH [--runs 5] [--peer-runs 3]
               [--startup-runs 21] [--scenarios startup,stream,submit,submit-2g,stdin]
"""
import argparse
import os
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
PEER = os.path.join(HERE, "peer_client.py")
MiB = 1 << 20


class Tool:
    def __init__(self, name, argv, role="", stdin="/dev/null", expect_out=None, url=False, strict_frames=True,
                 expect_text=None, versus=None):
        self.name, self.argv, self.role, self.stdin = name, argv, role, stdin
        self.expect_out = expect_out      # file the tool's stdout must equal
        self.expect_text = expect_text    # bytes the stdout must contain
        self.url = url                    # needs ZENTAVO_SERVICE_URL
        self.strict_frames = strict_frames  # every frame but the last carries 4096 bytes
        self.versus = versus              # the tool of the same scenario this row is a ratio to
        self.problem = None
        self.samples = []                 # (wall_s, cpu_s, rss_kb, svc_cpu_ms)


def same_files(a, b):
    """None when equal, else where they first differ."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        off = 0
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                n = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
                return "differs at byte %d: got %r, want %r" % (off + n, x[max(0, n - 20):n + 40],
                                                                 y[max(0, n - 20):n + 40])
            if not x:
                return None
            off += len(x)


class Service:
    def __init__(self, bindir, work, scenario, save=None, extra=()):
        self.log = os.path.join(work, "svc-%s-%d.log" % (scenario, time.monotonic_ns()))
        port_file = self.log + ".port"
        argv = [os.path.join(bindir, "fastsvc"), "--scenario", scenario, "--port-file", port_file,
                "--log", self.log, *extra]
        if save:
            argv += ["--save", save]
        self.proc = subprocess.Popen(argv)
        for _ in range(600):
            if os.path.exists(port_file):
                break
            if self.proc.poll() is not None:
                sys.exit("fastsvc %s did not start" % scenario)
            time.sleep(0.05)
        self.port = int(open(port_file).read())
        self.seen = 0

    def lines(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def next_record(self, wait):
        """The log record of the connection that just ended, or None."""
        deadline = time.monotonic() + wait
        while True:
            lines = self.lines()
            if len(lines) > self.seen:
                line = lines[self.seen]
                head, err = line.split(" err=", 1)
                rec = dict(kv.split("=", 1) for kv in head.split(" "))
                rec["err"] = err
                self.seen = len(lines)
                return rec
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def tool_env():
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)  # the peer flushes its own output, as a user's script would
    return env


def measure(bindir, tool, out, runs, port=None, timeout=300):
    env = tool_env()
    if tool.url:
        env["ZENTAVO_SERVICE_URL"] = "127.0.0.1:%d" % port
    cmd = [str(port) if x == "{port}" else x for x in tool.argv]
    argv = [os.path.join(bindir, "measure"), "-n", str(runs), "-i", tool.stdin, "-o", out, "-t", str(timeout), "--"]
    res = subprocess.run(argv + cmd, env=env, stdout=subprocess.PIPE, check=True)
    rows = []
    for line in res.stdout.decode().split("\n"):
        if line:
            wall, user, sys_, rss, status = map(int, line.split())
            rows.append((wall / 1e6, (user + sys_) / 1e6, rss, status))
    return rows


def check_tool(a, tool, svc, work, expect_save=None, save_path=None, expect_bytes=None):
    out = os.path.join(work, "check.out")
    (wall, cpu, rss, status), = measure(a.bin, tool, out, 1, svc.port if svc else None)
    if status != 0:
        err = "exit status %d" % status
        if svc:
            svc.next_record(1)
        return err
    if svc:
        rec = svc.next_record(15)
        if rec is None:
            return "the service logged no connection"
        if rec["ok"] != "1":
            return "service: " + rec["err"]
        if tool.strict_frames and rec["short_frames"] != "0":
            return "%s frames short of 4096 bytes before the last one" % rec["short_frames"]
        if rec["late_messages"] != "0":
            return "%s messages after the final status" % rec["late_messages"]
        if expect_bytes is not None and int(rec["bytes"]) != expect_bytes:
            return "service received %s bytes, want %d" % (rec["bytes"], expect_bytes)
    if tool.expect_out:
        diff = same_files(out, tool.expect_out)
        if diff:
            return "stdout " + diff
    elif tool.expect_text is not None:
        got = open(out, "rb").read()
        if tool.expect_text not in got or not got.endswith(b"\n"):
            return "stdout %r lacks %r" % (got[:80], tool.expect_text)
    if expect_save:
        diff = same_files(save_path, expect_save)
        if diff:
            return "received request " + diff
    return None


def check_interactive(a, tool, svc):
    """Plays the user: types each answer only once its prompt shows, with input left open."""
    env = dict(tool_env(), ZENTAVO_SERVICE_URL="127.0.0.1:%d" % svc.port)
    p = subprocess.Popen(tool.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    got = b""

    def read_until(done, seconds):
        nonlocal got
        deadline = time.monotonic() + seconds
        while not done() and time.monotonic() < deadline:
            if select.select([p.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    return
                got += chunk

    problem = None
    try:
        for k in range(3):
            prompt = b"q%d? " % k
            read_until(lambda: got.endswith(prompt), 10)
            if not got.endswith(prompt):
                problem = "prompt %r not shown (output so far %r)" % (prompt, got)
                break
            p.stdin.write(b"a%d\n" % k)
            p.stdin.flush()
        if not problem:
            read_until(lambda: False, 10)
            status = p.wait(10)
            if got != b"q0? q1? q2? bye\n" or status != 0:
                problem = "output %r, exit status %d" % (got, status)
    except subprocess.TimeoutExpired:
        problem = "still running after the final status"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    rec = svc.next_record(5)  # always taken, so the next check reads its own record
    if not problem and (rec is None or rec["ok"] != "1"):
        problem = "service: " + (rec["err"] if rec else "no connection")
    return problem


def time_tools(a, tools, svc, runs_for, expect_bytes=None):
    """Round-robin over the tools so drift on a busy machine spreads over all of them."""
    rounds = max(runs_for(t) for t in tools)
    for r in range(rounds):
        for t in tools:
            if t.problem or r >= runs_for(t):
                continue
            (wall, cpu, rss, status), = measure(a.bin, t, "/dev/null", 1, svc.port if svc else None)
            svc_cpu = None
            if svc:
                rec = svc.next_record(15 if status == 0 else 1)
                if rec is None or rec["ok"] != "1" or (expect_bytes and int(rec["bytes"]) != expect_bytes):
                    t.problem = "timed run %d failed: %s" % (r + 1, rec and rec["err"] or "no connection")
                    continue
                svc_cpu = float(rec["cpu_ms"])
            if status != 0:
                t.problem = "timed run %d: exit status %d" % (r + 1, status)
                continue
            t.samples.append((wall, cpu, rss, svc_cpu))
            print("  %-8s %-16s run %d: %.3f s" % ("", t.name, r + 1, wall), file=sys.stderr)


def run_scenario(a, name, tools, svc_args=None, save_name=None, expect_save=None, expect_bytes=None, runs=None):
    """Checks each tool against a service that keeps what it receives, then times them against
    a fresh one that keeps nothing. svc_args names the service's scenario (None: no service)."""
    print("== %s" % name, file=sys.stderr)
    work = a.work
    svc = None
    if svc_args is not None:
        save = os.path.join(work, save_name) if save_name else None
        svc = Service(a.bin, work, svc_args, save=save, extra=("--lines", str(a.lines)))
    try:
        for t in tools:
            t.problem = check_tool(a, t, svc, work, expect_save, svc and save_name and os.path.join(work, save_name),
                                   expect_bytes)
            print("  check %-16s %s" % (t.name, t.problem or "ok"), file=sys.stderr)
    finally:
        if svc:
            svc.stop()
    if save_name and os.path.exists(os.path.join(work, save_name)):
        os.remove(os.path.join(work, save_name))
    if svc_args is not None:
        svc = Service(a.bin, work, svc_args, extra=("--lines", str(a.lines)))  # timed runs keep nothing
    try:
        time_tools(a, tools, svc, runs, expect_bytes)
    finally:
        if svc:
            svc.stop()
    return tools


def fmt_time(s):
    return "%.1f ms" % (s * 1e3) if s < 1 else "%.2f s" % s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--zentavo", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--peer-runs", type=int, default=3)
    ap.add_argument("--startup-runs", type=int, default=21)
    ap.add_argument("--scenarios", default=DEFAULT_SCENARIOS)
    ap.add_argument("--lines", type=int, default=100000, help="stdin lines in the data")
    ap.add_argument("--zentavo-exe", help="the Windows program, for rows run under Wine")
    ap.add_argument("--wine", default="/usr/lib/wine/wine64")
    a = ap.parse_args()
    a.bin, a.data, a.zentavo = map(os.path.abspath, (a.bin, a.data, a.zentavo))
    a.work = os.path.join(os.path.dirname(a.data), "work")
    os.makedirs(a.work, exist_ok=True)
    d, z, raw = a.data, a.zentavo, os.path.join(a.bin, "rawclient")
    hello, hello_req = os.path.join(d, "hello.cu"), os.path.join(d, "hello.request")
    wanted = a.scenarios.split(",")
    sizes = {}  # scenario: (files, bytes)

    def runs(n):
        return lambda t: min(n, a.peer_runs) if t.role == "peer" else n

    results = []  # (scenario, reference role, tools)
    if "interactive" in wanted:  # a check only: output at once, input as typed
        print("== interactive", file=sys.stderr)
        svc = Service(a.bin, a.work, "interactive")
        try:
            tools = [Tool("zentavo", [z, "run", hello]), Tool("peer (python)", [PY, PEER, "run", hello], "peer")]
            for t in tools:
                t.problem = check_interactive(a, t, svc)
                print("  check %-16s %s" % (t.name, t.problem or "ok"), file=sys.stderr)
        finally:
            svc.stop()
        results.append(("interactive", None, tools))
    if "bytes" in wanted:  # a check only: random bytes, invalid UTF-8 among them
        odd = os.path.join(d, "odd")
        names = sorted(os.listdir(odd))
        tools = [Tool("raw read+frames", [raw, "submit-limit", "{port}"] + [os.path.join(odd, f) for f in names],
                      "limit"),
                 Tool("zentavo", [z, "run", odd], url=True)]
        run_scenario(a, "bytes", tools, svc_args="submit", runs=lambda t: 0, save_name="odd.saved",
                     expect_save=os.path.join(d, "odd.expected"))
        results.append(("bytes", None, tools))
    if "startup" in wanted:
        tools = [Tool("static C", [os.path.join(a.bin, "hello-static")], "limit", expect_text=b"\n"),
                 Tool("zentavo version", [z, "version"], expect_text=b"1.2.0"),
                 Tool("zentavo help", [z, "help"], expect_text=b"run"),
                 Tool("peer version", [PY, PEER, "version"], "peer", expect_text=b"1.2.0")]
        if a.zentavo_exe:
            tools.append(Tool("zentavo.exe version (Wine)", [a.wine, a.zentavo_exe, "version"],
                              expect_text=b"1.2.0", versus="zentavo version"))
        results.append(("start-up", "limit", run_scenario(a, "start-up", tools, runs=runs(a.startup_runs))))
    if "stream" in wanted:
        expected = os.path.join(a.work, "stream.expected")
        subprocess.run([os.path.join(a.bin, "fastsvc"), "--dump-output", expected], check=True)
        tools = [Tool("raw drain", [raw, "stream-limit", "{port}", hello_req], "limit"),
                 Tool("raw 1 write/msg", [raw, "stream-floor", "{port}", hello_req], "floor", expect_out=expected),
                 Tool("zentavo", [z, "run", hello], url=True, expect_out=expected),
                 Tool("peer (python)", [PY, PEER, "run", hello], "peer", url=True, expect_out=expected,
                      strict_frames=False)]
        if a.zentavo_exe:
            tools.append(Tool("zentavo.exe (Wine)", [a.wine, a.zentavo_exe, "run", hello], url=True,
                              expect_out=expected, versus="zentavo"))
        results.append(("stream", "floor", run_scenario(a, "stream", tools, svc_args="stream", runs=runs(a.runs))))
    if "big-message" in wanted:
        expected = os.path.join(a.work, "big.expected")
        subprocess.run([os.path.join(a.bin, "fastsvc"), "--dump-big", expected], check=True)
        tools = [Tool("raw drain", [raw, "stream-limit", "{port}", hello_req], "limit"),
                 Tool("zentavo", [z, "run", hello], url=True, expect_out=expected),
                 Tool("peer (python)", [PY, PEER, "run", hello], "peer", url=True, expect_out=expected,
                      strict_frames=False)]
        results.append(("big-message", "limit", run_scenario(a, "big-message", tools, svc_args="big",
                                                              runs=runs(a.runs))))
    # submit: 200 MiB in 500 files, with the peer; submit-2g: 2 GiB in 1000 files, without it (the
    # peer holds the whole request several times over: about 25 GiB).
    for scen, folder, peer in (("submit", "project", True), ("submit-2g", "project-2g", False)):
        if scen not in wanted:
            continue
        project = os.path.join(d, folder)
        if not os.path.isdir(project):
            sys.exit("%s: no %s in the data (gen_data.py --big-mb)" % (scen, project))
        files = sorted(os.listdir(project))
        sizes[scen] = (len(files), sum(os.path.getsize(os.path.join(project, f)) for f in files))
        exp = os.path.join(d, scen + ".expected")
        tools = [Tool("raw read+frames", [raw, "submit-limit", "{port}"] + [os.path.join(project, f) for f in files],
                      "limit"),
                 Tool("zentavo", [z, "run", project], url=True)]
        if peer:
            tools.append(Tool("peer (python)", [PY, PEER, "run", project], "peer", url=True, strict_frames=False))
        done = run_scenario(a, scen, tools, svc_args="submit", runs=runs(a.runs), save_name=scen + ".saved",
                            expect_save=exp, expect_bytes=os.path.getsize(exp))
        results.append((scen, "limit", done))
    if "stdin" in wanted:
        txt, exp = os.path.join(d, "stdin.txt"), os.path.join(d, "stdin.expected")
        tools = [Tool("raw 1 write/frame", [raw, "stdin-floor", "{port}", hello_req], "floor", stdin=txt),
                 Tool("zentavo", [z, "run", hello], url=True, stdin=txt),
                 Tool("peer (python)", [PY, PEER, "run", hello], "peer", url=True, stdin=txt, strict_frames=False)]
        done = run_scenario(a, "stdin", tools, svc_args="stdin", runs=runs(a.runs), save_name="stdin.saved",
                            expect_save=exp)
        results.append(("stdin", "floor", done))
    print_table(results, sizes, a)
    return 1 if any(t.problem for _, _, tools in results for t in tools) else 0


DEFAULT_SCENARIOS = "interactive,bytes,startup,stream,big-message,submit,submit-2g,stdin"
TARGETS = {("start-up", "zentavo version"): 1.5, ("stream", "zentavo"): 2.0, ("submit", "zentavo"): 2.5,
           ("submit-2g", "zentavo"): 2.5, ("stdin", "zentavo"): 1.0}
# The submission is read while it is sent: peak memory does not grow with it.
SUBMIT_RSS_BUDGET = 64 * MiB
SUBMIT_SCENARIOS = ("submit", "submit-2g")
# The big-message scenario's one output (its decoded size) and the client's memory target.
BIG_MESSAGE_MIB = 40
BIG_RSS_RATIO, BIG_RSS_SLACK_MIB = 1.5, 8


def print_table(results, sizes, a):
    budget_kb = SUBMIT_RSS_BUDGET / 1024
    print()
    print("| scenario | tool | wall (median) | CPU user+sys | peak RSS | service CPU | ratio | target |")
    print("|---|---|---|---|---|---|---|---|")
    for scen, ref_role, tools in results:
        if ref_role is None:
            continue
        ref = next((t for t in tools if t.role == ref_role and t.samples), None)
        ref_wall = statistics.median(s[0] for s in ref.samples) if ref else None
        ref_cpu = statistics.median(s[1] for s in ref.samples) if ref else None
        for t in tools:
            label = "%s (%s)" % (t.name, t.role) if t.role in ("limit", "floor") else t.name
            if not t.samples:
                print("| %s | %s | %s | | | | | |" % (scen, label, "not timed: " + (t.problem or "no runs")))
                continue
            wall = statistics.median(s[0] for s in t.samples)
            cpu = statistics.median(s[1] for s in t.samples)
            rss = max(s[2] for s in t.samples)
            svc = [s[3] for s in t.samples if s[3] is not None]
            svc_txt = "%.0f ms" % statistics.median(svc) if svc else "-"
            ratio = ("%.2f× %s (CPU %.2f×)" % (wall / ref_wall, ref_role, cpu / ref_cpu)
                     if ref_wall and ref_cpu else "-")
            # A row of the Windows program under Wine: Wine adds a cost of its own, so the row
            # is a ratio to the Linux program of the same run, there to show a regression.
            versus = next((v for v in tools if t.versus and v.name == t.versus and v.samples), None)
            if versus:
                ratio = "%.2f× %s (CPU %.2f×)" % (wall / statistics.median(s[0] for s in versus.samples),
                                                 versus.name,
                                                 cpu / statistics.median(s[1] for s in versus.samples))
            target = ""
            limit = TARGETS.get((scen, t.name))
            if limit and ref_wall:
                met = wall / ref_wall <= limit
                target = "≤ %.1f× %s: %s" % (limit, ref_role, "met" if met else "MISSED")
            if scen == "big-message" and t.role != "limit":
                # One 40 MiB output: the client holds it once (about 1.5× plus a few MiB at most).
                mem = rss / 1024 / BIG_MESSAGE_MIB
                ratio += ", RSS %.2f× the %d MiB output" % (mem, BIG_MESSAGE_MIB)
                if t.name == "zentavo":
                    target += "RSS ≤ %.1f× message + %d MiB: %s" % (
                        BIG_RSS_RATIO, BIG_RSS_SLACK_MIB,
                        "met" if rss / 1024 <= BIG_RSS_RATIO * BIG_MESSAGE_MIB + BIG_RSS_SLACK_MIB else "MISSED")
            if scen in SUBMIT_SCENARIOS and t.role != "limit":
                mem = rss / budget_kb
                ratio += ", RSS %.2f× budget" % mem
                if t.name == "zentavo":
                    target += "; RSS ≤ %d MiB: %s" % (SUBMIT_RSS_BUDGET / MiB, "met" if mem <= 1 else "MISSED")
            print("| %s | %s | %s | %s | %.1f MiB | %s | %s | %s |" % (
                scen, label, fmt_time(wall), fmt_time(cpu), rss / 1024, svc_txt, ratio, target))
    print()
    submissions = "; ".join("%s: %d files, %.1f MiB" % (scen, n, total / MiB) for scen, (n, total) in sizes.items())
    print("runs per row: %d (peer %d, start-up %d); %s; submit RSS budget %.0f MiB; "
          "load average at the end: %.1f on %d cores"
          % (a.runs, min(a.runs, a.peer_runs), a.startup_runs, submissions or "no submission",
             budget_kb / 1024, os.getloadavg()[0], os.cpu_count()))
    notes = {"interactive": "interactive check (prompt shown before the answer is typed)",
             "bytes": "random-bytes request check (invalid UTF-8, every control character)"}
    for scen, _, tools in results:
        if scen in notes:
            print("%s: %s" % (notes[scen], ", ".join("%s %s" % (t.name, "failed" if t.problem else "ok") for t in tools)))
    problems = [(scen, t.name, t.problem) for scen, _, tools in results for t in tools if t.problem]
    for scen, name, p in problems:
        print("FAILED %s / %s: %s" % (scen, name, p))


if __name__ == "__main__":
    sys.exit(main())
