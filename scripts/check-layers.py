#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer, when a shared file holds
platform code, or when a platform seam breaks the one seam pattern. Layers, lowest first:
support < protocol < net < commands < main (src/*.h, src/*.cpp). Platform code (an OS header or
`_WIN32`) belongs in *_posix.cpp / *_win32.cpp. A seam <name> is both <name>_posix.cpp and
<name>_win32.cpp behind one header, which both include: <name>_platform.h declaring namespace
zentavo::<layer>::platform when the module also has a shared <name>.cpp, else <name>.h
declaring plain zentavo::<layer>."""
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


def seam_faults(src):
    faults = []
    for layer in LAYERS:
        folder = src / layer
        names = {f.stem.rsplit("_", 1)[0] for pattern in ("*_posix.cpp", "*_win32.cpp")
                 for f in folder.glob(pattern)}
        for name in sorted(names):
            platform_files = [folder / ("%s_%s.cpp" % (name, p)) for p in ("posix", "win32")]
            shared = (folder / (name + ".cpp")).exists()
            header = folder / (name + ("_platform.h" if shared else ".h"))
            namespace = "zentavo::%s%s" % (layer, "::platform" if shared else "")
            where = "%s/%s" % (layer, name)
            if not header.exists():
                faults.append("seam %s has no header %s/%s" % (where, layer, header.name))
            elif not re.search(r"^namespace %s \{" % re.escape(namespace), header.read_text(encoding="utf-8"), re.M):
                faults.append("%s/%s declares no namespace %s" % (layer, header.name, namespace))
            for f in platform_files:
                if not f.exists():
                    faults.append("seam %s has no %s" % (where, f.name))
                elif '#include "%s/%s"' % (layer, header.name) not in f.read_text(encoding="utf-8"):
                    faults.append("%s/%s does not include its seam %s" % (layer, f.name, header.name))
        for header in folder.glob("*_platform.h"):
            name = header.stem[: -len("_platform")]
            if name not in names or not (folder / (name + ".cpp")).exists():
                faults.append("%s/%s goes with a shared %s.cpp and its platform files"
                              % (layer, header.name, name))
    return faults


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
    faults += seam_faults(src)
    for fault in faults:
        print(fault)
    print("layers: %d faults" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
