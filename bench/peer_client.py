#!/usr/bin/python3
"""The peer of the benchmarks: the client's job written with python3-websockets, the way a
user might write it.

    peer_client.py version | help | run PATH...
    (service address from ZENTAVO_SERVICE_URL, host:port, plain ws)
"""
import asyncio
import json
import os
import sys
import threading

import websockets

NIL = "00000000-0000-0000-0000-000000000000"
FRAME = 4096


def to_json(obj):
    """Compact JSON as UTF-8 bytes, with the service's extra escapes, and a final line feed."""
    data = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()
    for a, b in ((b"<", b"\\u003c"), (b">", b"\\u003e"), (b"&", b"\\u0026"),
                 ("\u2028".encode(), b"\\u2028"), ("\u2029".encode(), b"\\u2029")):
        data = data.replace(a, b)
    return data + b"\n"


def submission(files, language="", accelerator=None, mode=None):
    sub = {"id": NIL, "files": files, "language": language, "action": ""}
    if accelerator:
        sub["accelerator"] = accelerator
    if mode:
        sub["mode"] = mode
    sub.update({"userId": NIL, "public": False, "output": "", "status": "", "metrics": {}})
    return sub


def expand(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            for root, dirs, names in os.walk(p):
                dirs.sort()
                out.extend(os.path.join(root, n) for n in sorted(names))
        else:
            out.append(p)
    return out


def fragments(data):
    """The message in frames of at most 4096 bytes, cut on character boundaries."""
    i = 0
    while i < len(data):
        j = min(i + FRAME, len(data))
        while j < len(data) and (data[j] & 0xC0) == 0x80:
            j -= 1
        yield data[i:j].decode()
        i = j


async def forward_stdin(ws, sub_id):
    # stdin may be a terminal, a pipe or a file: read it on a thread, hand lines to the loop
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def reader():
        for line in sys.stdin.buffer:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=reader, daemon=True).start()
    while (line := await lines.get()) is not None:
        line = line[:-1] if line.endswith(b"\n") else line
        line = line[:-1] if line.endswith(b"\r") else line
        req = {"submissionId": sub_id, "action": "stdin", "submission": submission(None),
               "stdin": line.decode(errors="replace")}
        await ws.send(to_json(req).decode())


async def run(paths):
    files = []
    for p in expand(paths):
        with open(p, "rb") as f:
            files.append({"name": os.path.basename(p), "content": f.read().decode(errors="replace")})
    req = {"submissionId": NIL, "action": "run",
           "submission": submission(files, "cuda", "GTX TITAN X", "functional"), "stdin": ""}
    url = "ws://%s/api/v1/ws/submit" % os.environ["ZENTAVO_SERVICE_URL"]
    forwarder = None
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        await ws.send(fragments(to_json(req)))
        async for message in ws:
            resp = json.loads(message)
            sub_id = resp.get("submissionId") or NIL
            if forwarder is None and sub_id != NIL:
                forwarder = asyncio.ensure_future(forward_stdin(ws, sub_id))
            out = resp.get("output") or ""
            if resp.get("type") == "stdout":
                sys.stdout.write(out)
                sys.stdout.flush()
            elif resp.get("type") == "stderr":
                sys.stderr.write(out)
                sys.stderr.flush()
            if resp.get("status") not in (None, "", "running"):
                break
    if forwarder:
        forwarder.cancel()
    # a pending readline in the executor must not keep the process alive
    sys.stdout.flush()
    os._exit(0)


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else "help"
    if cmd == "version":
        print("1.2.0")
    elif cmd == "run":
        asyncio.run(run(sys.argv[2:]))
    else:
        print("usage: peer_client.py version | help | run PATH...")


if __name__ == "__main__":
    main()
