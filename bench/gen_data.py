#!/usr/bin/python3
"""Generates the benchmark's data and the request bytes a correct client must send.

    gen_data.py OUTDIR [--files 500] [--total-mb 200] [--lines 100000]
                       [--big-files 1000 --big-mb 2048]

OUTDIR/project/      the submission: CUDA-like files with <, >, &, quotes, tabs, backslashes,
                     non-ASCII UTF-8, a few U+2028 and control characters
OUTDIR/submit.expected   the run request for project/ (files in byte order of their names)
OUTDIR/project-2g/, OUTDIR/submit-2g.expected   with --big-mb: a submission of that size (the
                     same kind of text, cut from a corpus of lines so that gigabytes are
                     written at the speed of the disk) and its run request, written as it goes
OUTDIR/hello.cu, OUTDIR/hello.request   a one-file project and its run request
OUTDIR/stdin.txt     the input lines; OUTDIR/stdin.expected   their stdin requests, one after another
OUTDIR/odd/, OUTDIR/odd.expected   small files of random bytes (every control character,
                     invalid and truncated UTF-8, surrogates, U+2028/9) and their run request

The reference encoder below follows the request writing rules independently of any JSON
library: members in a fixed order, no blanks, escapes from one table, a final line feed.
"""
import bisect
import os
import random
import sys

NIL = "00000000-0000-0000-0000-000000000000"
SUB_ID = "9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48"  # the ID the benchmark service hands out

_ESC = {c: "\\u%04x" % c for c in range(0x20)}
_ESC.update({0x22: '\\"', 0x5C: "\\\\", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x08: "\\b", 0x0C: "\\f",
             0x3C: "\\u003c", 0x3E: "\\u003e", 0x26: "\\u0026", 0x2028: "\\u2028", 0x2029: "\\u2029"})
# surrogateescape turns each byte outside valid UTF-8 into one lone surrogate U+DC80..U+DCFF
_ESC.update({0xDC00 + b: "\\ufffd" for b in range(0x80, 0x100)})


def esc(raw: bytes) -> bytes:
    """The JSON string body (no quotes) for raw bytes."""
    return raw.decode("utf-8", "surrogateescape").translate(_ESC).encode("utf-8")


def run_request_parts(files, gpu="GTX TITAN X", mode="functional"):
    """Yields the run request in pieces; files is a list of (name bytes, escaped content bytes)."""
    yield ('{"submissionId":"%s","action":"run","submission":{"id":"%s","files":[' % (NIL, NIL)).encode()
    for i, (name, content_esc) in enumerate(files):
        yield (b"," if i else b"") + b'{"name":"' + esc(name) + b'","content":"'
        yield content_esc
        yield b'"}'
    yield ('],"language":"cuda","action":"","accelerator":"%s","mode":"%s","userId":"%s",'
           '"public":false,"output":"","status":"","metrics":{}},"stdin":""}\n' % (gpu, mode, NIL)).encode()


def stdin_request(sub_id: str, line: bytes) -> bytes:
    return (('{"submissionId":"%s","action":"stdin","submission":{"id":"%s","files":null,"language":"",'
             '"action":"","userId":"%s","public":false,"output":"","status":"","metrics":{}},"stdin":"')
            % (sub_id, NIL, NIL)).encode() + esc(line) + b'"}\n'


def self_test():
    hello = b'#include <stdio.h>\nint main() { printf("hi\\n"); return 0; }\n'
    want = (b'{"submissionId":"00000000-0000-0000-0000-000000000000","action":"run","submission":{"id":"'
            b'00000000-0000-0000-0000-000000000000","files":[{"name":"hello.cu","content":"#include \\u003cstdio.h'
            b'\\u003e\\nint main() { printf(\\"hi\\\\n\\"); return 0; }\\n"}],"language":"cuda","action":"",'
            b'"accelerator":"GTX TITAN X","mode":"functional","userId":"00000000-0000-0000-0000-000000000000",'
            b'"public":false,"output":"","status":"","metrics":{}},"stdin":""}\n')
    assert b"".join(run_request_parts([(b"hello.cu", esc(hello))])) == want
    assert esc(b"\x01\xe9\x7f/\xe2\x80\xa8") == b"\\u0001\\ufffd\x7f/\\u2028"
    assert esc(b"\xe2\x82A") == b"\\ufffd\\ufffdA"  # one replacement per byte


IDENTS = ["idx", "tid", "acc", "tile", "row", "col", "sum", "blk", "n", "stride", "lane", "warp", "alpha"]
TYPES = ["float", "int", "double", "unsigned", "half2", "float4"]
COMMENTS = ["// café au lait: überprüfen ✓", "// naïve — 待办: tune ≥ 32", "/* “quoted” résumé */",
            "// Grüße, π ≈ 3.14159 😀", "// tab\tseparated\tnotes", "// path C:\\cuda\\include"]


def code_line(rng):
    a, b, c = rng.choice(IDENTS), rng.choice(IDENTS), rng.choice(IDENTS)
    t = rng.choice(TYPES)
    k = rng.randrange(12)
    if k == 0:
        return "template <typename T, int N> __global__ void k_%s(const T* __restrict__ %s, T* %s) {" % (a, b, c)
    if k == 1:
        return "\tfor (int %s = threadIdx.x; %s < %d && %s > 0; %s += blockDim.x) {" % (a, a, rng.randrange(1024), b, a)
    if k == 2:
        return '\t\tprintf("%s=%%d <%s> & \\"%s\\"\\n", %s);' % (a, b, c, a)
    if k == 3:
        return "\t\t%s[%s] = (%s & 0x%x) << %d | (%s >> 2);" % (a, b, c, rng.randrange(1 << 16), rng.randrange(8), a)
    if k == 4:
        return "#include <cuda_runtime.h>  // <%s> & friends" % t
    if k == 5:
        return "\t__shared__ %s %s[%d][%d + 1];" % (t, a, rng.randrange(64), rng.randrange(64))
    if k == 6:
        return rng.choice(COMMENTS)
    if k == 7:
        return "\tif (%s && !%s || %s->%s >= %s) { return; }" % (a, b, c, a, b)
    if k == 8:
        return '\tconst char* msg = "%s: \\t<%d> & done";' % (a, rng.randrange(10 ** 6))
    if k == 9:
        return "\t}"
    if k == 10:
        return "\tstd::vector<std::pair<%s, %s>> %s; // ok" % (t, rng.choice(TYPES), a)
    return "\t%s %s = %s * %s + %s; /* %d */" % (t, a, b, c, a, rng.randrange(10 ** 9))


def make_pool(rng, size=4000):
    pool = []
    for i in range(size):
        line = code_line(rng)
        if i % 797 == 0:
            line += " \u2028 sep"
        if i % 911 == 0:
            line += " bell\x07 del\x7f"
        raw = (line + ("\r\n" if i % 53 == 0 else "\n")).encode()
        pool.append((raw, esc(raw)))
    return pool


def make_odd(folder, expected):
    rng = random.Random(5)
    pieces = [bytes([b]) for b in range(256)] + [s.encode() for s in ("é", "\u2028", "\u2029", "😀", "\ufffd")]
    pieces += [b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\x80", b"\xf0\x9f\x98"]
    pieces += [b"plain text run, long enough to fill a vector "] * 60
    os.makedirs(folder, exist_ok=True)
    files = []
    for i in range(40):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(3000)))
        name = b"odd%02d" % i
        with open(os.path.join(folder, name.decode()), "wb") as f:
            f.write(data)
        files.append((name, esc(data)))
    with open(expected, "wb") as f:
        f.write(b"".join(run_request_parts(files)))


def make_big(out, pool, nfiles, total):
    """project-2g/ and submit-2g.expected: nfiles files of total bytes in all, each a header
    line, whole lines of a corpus from a random line on (wrapping at its end), then '/' to its
    exact size. Nothing is held but the corpus: the request is written file by file."""
    rng = random.Random(11)
    raw_lines, esc_lines = [], []
    size = 0
    while size < 16 << 20:
        raw, e = pool[rng.randrange(len(pool))]
        raw_lines.append(raw)
        esc_lines.append(e)
        size += len(raw)
    corpus, esc_corpus = b"".join(raw_lines), b"".join(esc_lines)
    raw_off, esc_off = [0], [0]  # where each line starts, in the corpus and escaped
    for raw, e in zip(raw_lines, esc_lines):
        raw_off.append(raw_off[-1] + len(raw))
        esc_off.append(esc_off[-1] + len(e))
    nlines = len(raw_lines)

    proj = os.path.join(out, "project-2g")
    os.makedirs(proj, exist_ok=True)
    names = [("g%04d_%s.%s" % (i, rng.choice(IDENTS), "cuh" if i % 10 == 9 else "cu")).encode()
             for i in range(nfiles)]
    sizes = [(total * (i + 1)) // nfiles - (total * i) // nfiles for i in range(nfiles)]  # sum: total
    order = sorted(range(nfiles), key=lambda k: names[k])
    with open(os.path.join(out, "submit-2g.expected"), "wb") as exp:
        parts = run_request_parts([(names[k], None) for k in order])
        exp.write(next(parts))
        for k in order:
            exp.write(next(parts))  # the file's name
            next(parts)  # its escaped content, written below instead
            head = ("// file %d of %d: <generated> & \"kept\" — Ω\n" % (k, nfiles)).encode()
            raw_parts, esc_parts, left = [head], [esc(head)], sizes[k] - len(head)
            line = random.Random(k).randrange(nlines)
            while True:
                # whole lines from `line` on that still fit, up to the corpus's end
                end = bisect.bisect_right(raw_off, raw_off[line] + left, line, nlines + 1) - 1
                if end == line:
                    break
                raw_parts.append(corpus[raw_off[line]:raw_off[end]])
                esc_parts.append(esc_corpus[esc_off[line]:esc_off[end]])
                left -= raw_off[end] - raw_off[line]
                line = end % nlines
            raw_parts.append(b"/" * left)
            esc_parts.append(b"/" * left)
            with open(os.path.join(proj, names[k].decode()), "wb") as f:
                f.writelines(raw_parts)
            exp.writelines(esc_parts)
            exp.write(next(parts))  # the end of the file's member
        for rest in parts:
            exp.write(rest)
    print("big: files=%d bytes=%d request=%d" % (nfiles, total, os.path.getsize(os.path.join(out, "submit-2g.expected"))))


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    out = args[0]
    opts = {"--files": 500, "--total-mb": 200, "--lines": 100000, "--big-files": 1000, "--big-mb": 0}
    for i in range(1, len(args), 2):
        opts[args[i]] = int(args[i + 1])
    self_test()
    rng = random.Random(9)
    pool = make_pool(rng)
    nfiles, total = opts["--files"], opts["--total-mb"] << 20

    proj = os.path.join(out, "project")
    os.makedirs(proj, exist_ok=True)
    names, escaped, written = [], [], 0
    for i in range(nfiles):
        name = ("k%03d_%s.%s" % (i, rng.choice(IDENTS), "cuh" if i % 10 == 9 else "cu")).encode()
        target = (total - written) // (nfiles - i)  # sizes sum to the total
        raw_parts = [("// file %d of %d: <generated> & \"kept\" — Ω\n" % (i, nfiles)).encode()]
        esc_parts = [esc(raw_parts[0])]
        size = len(raw_parts[0])
        while True:
            raw, e = pool[rng.randrange(len(pool))]
            if size + len(raw) > target:
                break
            raw_parts.append(raw)
            esc_parts.append(e)
            size += len(raw)
        pad = b"/" * (target - size)  # exact size; '/' is sent as itself
        raw_parts.append(pad)
        esc_parts.append(pad)
        with open(os.path.join(proj, name.decode()), "wb") as f:
            f.write(b"".join(raw_parts))
        written += target
        names.append(name)
        escaped.append(b"".join(esc_parts))
    order = sorted(range(nfiles), key=lambda k: names[k])
    with open(os.path.join(out, "submit.expected"), "wb") as f:
        for part in run_request_parts([(names[k], escaped[k]) for k in order]):
            f.write(part)

    hello = b'#include <stdio.h>\nint main() { printf("hi\\n"); return 0; }\n'
    with open(os.path.join(out, "hello.cu"), "wb") as f:
        f.write(hello)
    with open(os.path.join(out, "hello.request"), "wb") as f:
        f.write(b"".join(run_request_parts([(b"hello.cu", esc(hello))])))

    make_odd(os.path.join(out, "odd"), os.path.join(out, "odd.expected"))

    words = ["3.25", "-7", "<in>", "&", '"x"', "\t", "yé", "\\n", "42", "ok", "∑"]
    with open(os.path.join(out, "stdin.txt"), "wb") as fin, open(os.path.join(out, "stdin.expected"), "wb") as fexp:
        for i in range(opts["--lines"]):
            line = ("%06d " % (i % 1000000) + " ".join(rng.choice(words) for _ in range(rng.randrange(12)))).encode()
            fin.write(line + (b"\r\n" if i % 1000 == 7 else b"\n"))
            fexp.write(stdin_request(SUB_ID, line))
    print("files=%d bytes=%d request=%d" % (nfiles, written, os.path.getsize(os.path.join(out, "submit.expected"))))
    if opts["--big-mb"]:
        make_big(out, pool, opts["--big-files"], opts["--big-mb"] << 20)


if __name__ == "__main__":
    main()
