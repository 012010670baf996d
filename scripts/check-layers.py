#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer, or when a shared file holds
platform code. Layers, lowest first: support < protocol < net < commands < main (src/*.h,
src/*.cpp). Platform code (an OS header or `_WIN32`) belongs in *_posix.cpp / *_win32.cpp."""
import pathlib
import re
import sys

LAYERS = ["support", "protocol", "net", "commands"]
TOP = len(LAYERS)  # main.cpp, build_info
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Headers that only platform files may include.
OS_HEADERS = re.compile(
    r'^\s*#\s*include\s+<(unistd\.h|fcntl\.h|dirent\.h|dlfcn\.h|windows\.h|io\.h|winsock2\.h|'
    r'ws2tcpip\.h|sys/[a-z_]+\.h|arpa/inet\.h|netinet/[a-z_]+\.h|poll\.h|signal\.h)>', re.M)


def layer_of(path):
    parts = path.parts
    return LAYERS.index(parts[0]) if len(parts) > 1 and parts[0] in LAYERS else TOP


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = []
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".h", ".cpp", ".in"):
            continue
        rel = f.relative_to(src)
        text = f.read_text(encoding="utf-8")
        mine = layer_of(rel)
        for name in INCLUDE.findall(text):
            theirs = layer_of(pathlib.Path(name))
            if theirs > mine:
                faults.append("%s includes %s, a higher layer" % (rel, name))
        platform_file = f.stem.endswith(("_posix", "_win32"))
        if not platform_file:
            if "_WIN32" in text:
                faults.append("%s tests _WIN32; platform code goes in *_posix / *_win32 files" % rel)
            for header in OS_HEADERS.findall(text):
                faults.append("%s includes <%s>; OS calls go in *_posix / *_win32 files" % (rel, header))
    for fault in faults:
        print(fault)
    print("layers: %d faults" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
