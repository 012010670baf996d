#!/usr/bin/python3
"""The functional simulator's benchmark: each CUDA program here against the same computation
as plain serial C++ (its *_serial.cpp, built with g++ -O2), and the compile time of a small
program against g++ -O2 on its serial twin. Prints one Markdown table.

  bench/simulator/run.py [--kit DIR] [--runs N] [--threads N]

Each program times its own step (the median of its runs, after a warm-up) and prints
"NAME MS"; this script takes the median over --runs starts and the CPU time of the whole
process (all threads) from the kernel. ratio = simulator / serial, wall time.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.path.join(TOP, "simulator", "driver", "zsim_cc.py")
# (program, what it is, target ratio to serial C++ or None)
ROWS = [
    ("vector_add", "1M-element vector add, 256 threads per block", 10),
    ("matmul", "512x512 tiled matrix multiply, 16x16 shared tiles", 20),
    ("reduction", "16M-element shared-memory tree reduction, 256 threads, 9 barriers per block", 20),
    ("reduction_warp", "the same, its last warp without barriers through a volatile pointer "
     "(3 barriers, 6 warp-synchronous writes per block)", 20),
    ("barrier_loop", "300 launches of 200 blocks x 1024 threads, 20 barriers each", None),
]

# Rows whose serial C++ is another row's.
SERIAL_TWIN = {"reduction_warp": "reduction"}


def run(argv, env=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, env=env)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done.stdout, wall, cpu


def step_ms(argv, runs, env=None):
    times, cpus = [], []
    for _ in range(runs):
        out, _, cpu = run(argv, env)
        times.append(float(out.split()[-1]))
        cpus.append(cpu)
    return statistics.median(times), statistics.median(cpus)


def fmt(ms):
    return f"{ms / 1000:.2f} s" if ms >= 1000 else f"{ms:.1f} ms"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kit", default=os.environ.get("ZSIM_KIT") or os.path.join(
        os.environ.get("BUILD_DIR", os.path.join(TOP, "build")), "simulator", "kit"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--threads", type=int, default=0, help="worker threads (default: all cores)")
    args = p.parse_args()
    env = dict(os.environ)
    if args.threads:
        env["ZSIM_THREADS"] = str(args.threads)
    cores = args.threads or len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="zsim-bench-") as work:
        rows = []
        for name, what, target in ROWS:
            sim = os.path.join(work, name)
            run([sys.executable, DRIVER, "--kit", args.kit, "-I", HERE, "-o", sim,
                 os.path.join(HERE, name + ".cu")])
            sim_ms, sim_cpu = step_ms([sim], args.runs if name != "barrier_loop" else 1, env)
            twin = SERIAL_TWIN.get(name, name)
            serial_src = os.path.join(HERE, twin + "_serial.cpp")
            if os.path.exists(serial_src):
                serial = os.path.join(work, twin + "_serial")
                run(["g++", "-O2", "-I", HERE, "-o", serial, serial_src])
                serial_ms, _ = step_ms([serial], args.runs)
                ratio = sim_ms / serial_ms
                verdict = f"≤ {target}×: {'met' if ratio <= target else 'MISSED'}" if target else ""
                rows.append((what, fmt(sim_ms), f"{sim_cpu:.2f} s", fmt(serial_ms), f"{ratio:.1f}×", verdict))
            else:
                rows.append((what, fmt(sim_ms), f"{sim_cpu:.2f} s", "-", "-", ""))
        # Compile time: the driver on the vector add against g++ -O2 on its serial twin.
        compiles, plain = [], []
        for _ in range(args.runs):
            _, wall, _ = run([sys.executable, DRIVER, "--kit", args.kit, "-I", HERE, "-o",
                              os.path.join(work, "c"), os.path.join(HERE, "vector_add.cu")])
            compiles.append(wall)
            _, wall, _ = run(["g++", "-O2", "-I", HERE, "-o", os.path.join(work, "s"),
                              os.path.join(HERE, "vector_add_serial.cpp")])
            plain.append(wall)
        c, g = statistics.median(compiles), statistics.median(plain)
        rows.append(("compile of the vector add (driver vs g++ -O2 on the serial twin)",
                     f"{c:.2f} s", "-", f"{g:.2f} s", f"+{c - g:.2f} s",
                     f"≤ +1 s: {'met' if c - g <= 1 else 'MISSED'}"))
    print(f"| computation | simulator (wall) | simulator CPU | serial C++ | ratio | target |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    load = os.getloadavg()[0]
    print(f"\nworkers: {cores}; runs per row: {args.runs}; load average at the end: {load:.1f} "
          f"on {os.cpu_count()} processors")


if __name__ == "__main__":
    main()
