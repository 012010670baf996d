#!/usr/bin/python3
"""Compiles a CUDA submission for the functional simulator, as `nvcc -o OUT FILES -I.` would.

Every file of the sources' folders is copied into a temporary folder with what C++ cannot
parse rewritten in place (kernel launches, `extern __shared__` arrays), every line where it
was, and a #line naming the user's file, so that the compiler's messages point at the user's
own lines. The copies are compiled with the host's g++ against the simulator's headers and
linked with its runtime. Features the simulator lacks fail the compile with one line each.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_SUFFIXES = (".cu", ".cpp", ".cc", ".cxx", ".c")
TEXT_SUFFIXES = SOURCE_SUFFIXES + (".h", ".hpp", ".hh", ".hxx", ".cuh", ".inl", ".inc", ".ipp",
                                   ".tpp")
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")


class RewriteError(Exception):
    """A construct the driver cannot rewrite; the message names file and line."""


def mask(text, keep_strings=False):
    """The text with comments (and, unless keep_strings, the insides of string and character
    literals) replaced by blanks; newlines and every offset stay where they were."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if text[k] != "\n":
                    out[k] = " "
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            if not keep_strings:
                for k in range(i + 2, j - 1):
                    if text[k] != "\n":
                        out[k] = " "
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum()) and i + 1 < n and text[i + 1].isalnum():
                i += 1  # a digit separator: 1'000'000
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if not keep_strings:
                for k in range(i + 1, min(j, n)):
                    out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


CLOSERS = {")": "(", "]": "[", ">": "<"}


def callee_start(m, end):
    """Where the expression that ends just before `end` (the `<<<`) starts: names joined by
    `::`, `.` or `->`, each with template arguments, calls or subscripts after it."""
    def skip_back(i):
        while i > 0 and m[i - 1].isspace():
            i -= 1
        return i

    i = skip_back(end)
    joined = None
    while True:
        while i > 0 and m[i - 1] in ")>]":
            close = m[i - 1]
            depth, j = 0, i - 1
            while j >= 0:
                if close == ">" and m[j] == ")" and j < i - 1:
                    # A parenthesised template argument, `k<(N > 2)>`, is one unit.
                    inner, k = 0, j
                    while k >= 0:
                        inner += {")": 1, "(": -1}.get(m[k], 0)
                        if inner == 0 or m[k] in ";{}":
                            break
                        k -= 1
                    if k < 0 or m[k] != "(":
                        j = -1
                        break
                    j = k - 1
                    continue
                if m[j] == close:
                    depth += 1
                elif m[j] == CLOSERS[close]:
                    depth -= 1
                    if depth == 0:
                        break
                elif m[j] in ";{}":
                    j = -1
                    break
                j -= 1
            if j < 0:
                return i if joined is None else joined
            i = skip_back(j)
        k = i
        while k > 0 and (m[k - 1].isalnum() or m[k - 1] == "_"):
            k -= 1
        if k == i or m[k:i] in ("return", "else", "do", "case", "co_return", "throw"):
            return joined if joined is not None and k == i else i
        i = k
        j = skip_back(i)
        if m[j - 2:j] in ("::", "->"):
            joined = j - 2 if m[j - 2:j] == "::" else None
            i = skip_back(j - 2)
        elif j > 0 and m[j - 1] == ".":
            joined = None
            i = skip_back(j - 1)
        else:
            return i


def matching(m, open_pos, open_char, close_char):
    depth = 0
    for j in range(open_pos, len(m)):
        if m[j] == open_char:
            depth += 1
        elif m[j] == close_char:
            depth -= 1
            if depth == 0:
                return j
    return -1


def config_end(m, start):
    """The offset of the `>>>` that closes a launch configuration starting at `start`."""
    depth = 0
    j = start
    while j < len(m):
        c = m[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return -1
        elif depth == 0 and m.startswith(">>>", j):
            return j
        elif c == ";" and depth == 0:
            return -1
        j += 1
    return -1


def top_level_spans(m, start, end, opening="([{", closing=")]}"):
    """(start, end) of each comma-separated part of m[start:end] at bracket depth 0."""
    spans, depth, last = [], 0, start
    for j in range(start, end):
        c = m[j]
        if c in opening:
            depth += 1
        elif c in closing:
            depth -= 1
        elif c == "," and depth == 0:
            spans.append((last, j))
            last = j + 1
    spans.append((last, end))
    return spans


def split_top(m, text, start, end):
    """The comma-separated parts of text[start:end] at bracket depth 0 (by the mask `m`)."""
    return [text[a:b] for a, b in top_level_spans(m, start, end)]


# An alignment's argument may hold one level of parentheses: __align__(sizeof(T)).
ALIGN_ARG = r"\((?:[^()]|\([^()]*\))*\)"
EXTERN_SHARED = re.compile(
    r"\bextern\s+((?:__shared__|__align__\s*" + ALIGN_ARG + r"|alignas\s*" + ALIGN_ARG + r"|volatile|const|\s)*?)"
    r"__shared__\s*((?:[^;\[\]{}()]|" + ALIGN_ARG + r")*?)\b([A-Za-z_]\w*)\s*\[\s*\]\s*;")
EXTERN_SHARED_BEFORE = re.compile(
    r"\bextern\s+((?:__align__\s*" + ALIGN_ARG + r"|alignas\s*" + ALIGN_ARG + r"|volatile|const|\s)*)"
    r"((?:[^;\[\]{}()]|" + ALIGN_ARG + r")*?)\s__shared__\s+((?:[^;\[\]{}()])*?)\b([A-Za-z_]\w*)\s*\[\s*\]\s*;")
ALIGN = re.compile(r"__align__\s*" + ALIGN_ARG + r"|alignas\s*" + ALIGN_ARG)


def dynamic_shared_declaration(type_, name, in_function, race_check):
    """In a function, a pointer to the block's dynamic shared memory: it converts, casts
    (`reinterpret_cast<U *>(name)`) and deduces as the array does. At namespace scope (and
    under the race check, which follows the accesses), and for volatile elements (whose
    writes keep the warp in lockstep), a DynShared<T> that stands for it."""
    if in_function and not race_check and not re.search(r"\bvolatile\b", type_):
        return (f"[[maybe_unused]] {type_} *const {name} = "
                f"static_cast<{type_} *>(::zsim::dynamic_shared());")
    label = f'"{name}"' if race_check else ""
    return f"[[maybe_unused]] static constexpr ::zsim::DynShared<{type_}> {name}{{{label}}};"


def rewrite_shared(text, m, race_check=False):
    """`extern __shared__ T name[];` -> the block's dynamic shared memory (see
    dynamic_shared_declaration); `static __shared__` -> `__shared__` (already static)."""
    edits = []
    bodies = device_bodies(m) if "extern" in m and "__shared__" in m else []

    def in_function(pos):
        return any(s < pos < e for s, e in bodies)

    for match in EXTERN_SHARED.finditer(m):
        quals = ALIGN.sub("", match.group(1)).replace("__shared__", "")
        type_ = (quals + " " + ALIGN.sub("", text[match.start(2):match.end(2)])).strip()
        type_ = " ".join(type_.split())
        name = match.group(3)
        body = dynamic_shared_declaration(type_, name, in_function(match.start()), race_check)
        edits.append((match.start(), match.end(), body + "\n" * text.count("\n", match.start(), match.end())))
    for match in EXTERN_SHARED_BEFORE.finditer(m):
        if any(s <= match.start() < e for s, e, _ in edits):
            continue
        type_ = ALIGN.sub("", text[match.start(2):match.end(2)] + " " + text[match.start(3):match.end(3)])
        type_ = " ".join((match.group(1).replace("__shared__", "") + " " + type_).split())
        type_ = " ".join(ALIGN.sub("", type_).split())
        name = match.group(4)
        body = dynamic_shared_declaration(type_, name, in_function(match.start()), race_check)
        edits.append((match.start(), match.end(), body + "\n" * text.count("\n", match.start(), match.end())))
    for match in re.finditer(r"\bstatic(\s+)(?=(?:volatile\s+)?__shared__\b)", m):
        edits.append((match.start(), match.end(), " " * (match.end() - match.start())))
    # `__shared__ alignas(16) float s[64];`: alignas may not follow a specifier in C++, our
    # __align__ (an attribute) may.
    for match in re.finditer(r"\b__shared__\s+(alignas)\b", m):
        if not any(s <= match.start(1) < e for s, e, _ in edits):
            edits.append((match.start(1), match.end(1), "__align__"))
    return edits


SHARED_PREFIX = re.compile(r"(?:\s|static\b|volatile\b|__align__\s*" + ALIGN_ARG + r"|alignas\s*" + ALIGN_ARG + r")*$")
ARRAY_DECLARATOR = re.compile(r"^(.*?)\b([A-Za-z_]\w*)\s*((?:\[[^\[\]]+\])*)\s*$", re.S)
NOT_MEMBER = r"(?<![\w.])(?<!->)(?<!::)"


def statement_start(m, pos):
    j = pos
    while j > 0 and m[j - 1] not in ";{}":
        j -= 1
    return j


def enclosing_scope_end(m, pos):
    """The offset of the `}` that closes the innermost block around `pos` (or the end)."""
    depth = 0
    for j in range(pos - 1, -1, -1):
        if m[j] == "}":
            depth += 1
        elif m[j] == "{":
            if depth == 0:
                end = matching(m, j, "{", "}")
                return end if end > 0 else len(m)
            depth -= 1
    return len(m)


def rewrite_race_check(text, m):
    """Under the race check: each static `__shared__` array becomes a SharedChecked (a
    variable a SharedScalar), and each `name[` in its scope (and in that of an `extern
    __shared__` array; each `name` of a variable) names its line,
    `name.zsim_at(__FILE__, __LINE__)[`. Declarations the rewriting cannot read stay as they
    are, unchecked."""
    edits, scopes = [], []
    for match in re.finditer(r"\b__shared__\b", m):
        start = statement_start(m, match.start())
        while m[start].isspace():
            start += 1
        prefix = m[start:match.start()]
        end = m.find(";", match.end())
        if end < 0:
            continue
        if "extern" in prefix.split():
            name = re.search(r"([A-Za-z_]\w*)\s*\[\s*\]\s*$", m[match.end():end])
            if name:
                scopes.append((name.group(1), end, enclosing_scope_end(m, start)))
            continue
        declaration = ALIGN.sub("", m[match.end():end])
        if not SHARED_PREFIX.match(prefix) or "(" in declaration or "=" in declaration:
            continue
        aligns = " ".join(ALIGN.findall(prefix) + ALIGN.findall(m[match.end():end]))
        aligns = re.sub(r"\balignas\b", "__align__", aligns)
        qualifiers = "volatile " if re.search(r"\bvolatile\b", prefix) else ""
        parts = split_top(m, text, match.end(), end)
        first = ARRAY_DECLARATOR.match(ALIGN.sub("", parts[0]))
        if not first or not first.group(1).strip():
            continue
        type_ = qualifiers + " ".join(first.group(1).split())
        declarators = [(first.group(2), first.group(3))]
        for part in parts[1:]:
            d = re.match(r"^\s*([A-Za-z_]\w*)\s*((?:\[[^\[\]]+\])*)\s*$", part)
            if not d:
                declarators = None
                break
            declarators.append((d.group(1), d.group(2)))
        if not declarators:
            continue
        if re.search(r"[\w\s]$", type_) is None or type_.split()[-1] in ("struct", "class", "union", "enum"):
            continue
        body = " ".join(f'__shared__ {aligns} ::zsim::SharedChecked<{type_}{" ".join(dims.split())}> '
                        f'{name}{{"{name}"}};' if dims else
                        f'__shared__ {aligns} ::zsim::SharedScalar<{type_}> {name}{{"{name}"}};'
                        for name, dims in declarators)
        edits.append((start, end + 1, body + "\n" * text.count("\n", start, end + 1)))
        scope_end = enclosing_scope_end(m, start)
        scopes += [(name, end, scope_end, not dims) for name, dims in declarators]
    for name, begin, finish, *scalar in scopes:
        after = r"\b(?!\s*(?:\(|::))" if scalar and scalar[0] else r"\b(?=\s*\[)"
        for use in re.finditer(NOT_MEMBER + re.escape(name) + after, m[begin:finish]):
            at = begin + use.end()
            edits.append((at, at, ".zsim_at(__FILE__, __LINE__)"))
    return edits


THRUST = re.compile(r"^\s*#\s*include\s*[<\"]thrust/", re.M)
GRID_WIDE = re.compile(r"\bthis_grid\s*\(|\bgrid_group\b")


def shared_statements(m, bodies):
    """(match of `__shared__`, statement start, the statement's `;`) of each `__shared__`
    declaration inside the function bodies `bodies`."""
    for match in re.finditer(r"\b__shared__\b", m):
        if not any(s < match.start() < e for s, e in bodies):
            continue
        end = m.find(";", match.end())
        if end >= 0:
            yield match, statement_start(m, match.start()), end


def note_grid_shared(text, m, grid_wide=None):
    """Where a source uses grid groups, each static `__shared__` variable of a function is
    noted by the runtime as it is declared: the blocks of a cooperative launch take turns on
    one thread, each with its own copy of them."""
    if not (GRID_WIDE.search(m) if grid_wide is None else grid_wide):
        return []
    edits = []
    for match, start, end in shared_statements(m, device_bodies(m)):
        if "extern" in m[start:match.start()].split():
            continue
        names = []
        for part in split_top(m, text, match.end(), end):
            d = re.search(r"([A-Za-z_]\w*)\s*(?:\[[^\[\]]*\]\s*)*$", ALIGN.sub("", part))
            if d:
                names.append(d.group(1))
        notes = "".join(f" ::zsim::note_shared((void *)&{n}, sizeof {n});" for n in names)
        edits.append((end + 1, end + 1, notes))
    return edits


def device_bodies(m):
    """Offsets (start, end) of the bodies of __global__ and __device__ functions."""
    bodies = []
    for match in re.finditer(r"\b__(global|device)__\b", m):
        j = match.end()
        depth = 0
        while j < len(m):
            c = m[j]
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif depth == 0 and c in ";=":
                j = -1
                break
            elif depth == 0 and c == "{":
                break
            j += 1
        if j < 0 or j >= len(m):
            continue
        end = matching(m, j, "{", "}")
        if end > 0:
            bodies.append((j, end))
    return bodies


VTYPE = (r"(?:(?:unsigned|signed|long|short|const|struct|typename)\s+)*"
         r"(?:::\s*)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*(?:\s*<[^<>;{}()]*>)?")
# `volatile T *`, `const volatile T *`, `T volatile *` (one level of pointer).
VOLATILE_POINTER = re.compile(
    r"\b(?:(const)\s+)?volatile\s+(?:(const)\s+)?(?!__shared__\b)(" + VTYPE + r")\s*(?:(const)\s*)?\*(?!\s*[*&])"
    r"|\b(" + VTYPE + r")\s+volatile\s*\*(?!\s*[*&])")
VOLATILE_ARRAY_PARAMETER = re.compile(
    r"^(\s*)(?:(const)\s+)?volatile\s+(?:(const)\s+)?(" + VTYPE + r")\s+([A-Za-z_]\w*)\s*\[[^\[\]]*\]\s*$")
KEYWORDS = {"return", "sizeof", "case", "else", "do", "new", "delete", "throw", "co_return"}


def volatile_element(match):
    """The element type of a VOLATILE_POINTER match (`const T` for a pointer to const)."""
    if match.group(5) is not None:
        type_ = match.group(5)
        const = False
    else:
        type_ = match.group(3)
        const = bool(match.group(1) or match.group(2))
    type_ = " ".join(type_.split())
    if type_.split()[0] in KEYWORDS:
        return None
    words = type_.split()
    if "const" in words:
        const = True
        type_ = " ".join(w for w in words if w != "const")
    return ("const " if const else "") + type_


def device_functions(m):
    """(parameters start, parameters end, body start, body end) of the __global__ and
    __device__ functions defined here."""
    found = []
    for start, end in device_bodies(m):
        close = start - 1
        while close > 0 and m[close] != ")":
            if m[close] in ";}":
                close = -1
                break
            close -= 1
        if close <= 0:
            continue
        depth, j = 0, close
        while j >= 0:
            if m[j] == ")":
                depth += 1
            elif m[j] == "(":
                depth -= 1
                if depth == 0:
                    break
            j -= 1
        if j >= 0:
            found.append((j + 1, close, start, end))
    return found


def rewrite_warp_volatile(text, m):
    """In device code each `volatile T *` becomes a ::zsim::WarpVolatile<T>, whose element
    writes meet the other lanes of the warp, as a warp runs them in lockstep: in a body, the
    declaration (or cast) itself; a parameter keeps its type under another name, and the
    body opens with the stand-in of its own name, so that calls and template deduction see
    the function as it was."""
    edits = []
    seen = set()
    for params_start, params_end, body_start, body_end in device_functions(m):
        if body_start in seen:
            continue
        seen.add(body_start)
        opening = []
        for part_start, part in _parameters(m, params_start, params_end):
            if "volatile" not in part:
                continue
            pointer = VOLATILE_POINTER.search(part)
            array = VOLATILE_ARRAY_PARAMETER.match(part)
            if array:
                element = " ".join(array.group(4).split())
                if array.group(2) or array.group(3):
                    element = "const " + element
                name_at = part_start + array.start(5)
                name = array.group(5)
            elif pointer:
                element = volatile_element(pointer)
                rest = re.match(r"\s*(?:const\b\s*)?(?:__restrict__\b|__restrict\b|restrict\b)?\s*([A-Za-z_]\w*)",
                                part[pointer.end():])
                if element is None or rest is None:
                    continue
                name = rest.group(1)
                name_at = part_start + pointer.end() + rest.start(1)
            else:
                continue
            edits.append((name_at, name_at + len(name), "zsim_volatile_" + name))
            opening.append(f" ::zsim::WarpVolatile<{element}> {name}(zsim_volatile_{name});")
        if opening:
            edits.append((body_start + 1, body_start + 1, "".join(opening)))
        body = m[body_start:body_end]
        for match in VOLATILE_POINTER.finditer(body):
            before = body[:match.start()].rstrip()
            if before.endswith(("<", ",")):
                continue  # a template's argument: static_cast<volatile T *>, ...
            after = body[match.end():].lstrip()
            if not (IDENT.match(after) or after.startswith(")")):
                continue
            element = volatile_element(match)
            if element is None:
                continue
            edits.append((body_start + match.start(), body_start + match.end(),
                          f"::zsim::WarpVolatile<{element}> "))
    return edits


VOLATILE_SHARED_ARRAY = re.compile(r"^(\s*)(" + VTYPE + r")\s+([A-Za-z_]\w*)\s*\[([^\[\]]+)\]\s*$")


def rewrite_volatile_shared(text, m, bodies):
    """`__shared__ volatile T name[N];` of a device function (one array of one dimension)
    becomes a WarpVolatileArray<T[N]>: the same array, its elements as through a volatile
    pointer."""
    edits = []
    for match, start, end in shared_statements(m, bodies):
        prefix = m[start:match.start()]
        if "extern" in prefix.split():
            continue
        rest = m[match.end():end]
        before = list(re.finditer(r"\bvolatile\b", prefix))
        after = list(re.finditer(r"\bvolatile\b", rest))
        if len(before) + len(after) != 1:
            continue
        aligns = " ".join(ALIGN.findall(rest))
        aligns = re.sub(r"\balignas\b", "__align__", aligns)
        plain = ALIGN.sub("", rest)
        plain = re.sub(r"\bvolatile\b", " ", plain)
        d = VOLATILE_SHARED_ARRAY.match(plain)
        if not d or d.group(2).split()[-1] in ("struct", "class", "union", "enum"):
            continue
        if before:
            at = start + before[0].start()
            edits.append((at, at + len("volatile"), "        "))
        type_ = " ".join(d.group(2).split())
        size = " ".join(d.group(4).split())
        body = f" {aligns} ::zsim::WarpVolatileArray<{type_}[{size}]> {d.group(3)}"
        edits.append((match.end(), end, body + "\n" * text.count("\n", match.end(), end)))
    return edits


def _parameters(m, start, end):
    """(offset, text) of each top-level parameter between `start` and `end`."""
    return [(a, m[a:b]) for a, b in top_level_spans(m, start, end, "([{<", ")]}>")]


def rewrite_launches(text, m, name, problems):
    edits = []
    bodies = None
    pos = 0
    while True:
        k = m.find("<<<", pos)
        if k < 0:
            break
        pos = k + 3
        start = callee_start(m, k)
        callee = text[start:k].strip()
        if not callee or not (IDENT.match(callee) or callee.startswith("::") or callee.startswith("(")):
            continue
        close = config_end(m, k + 3)
        if close < 0:
            raise RewriteError(f"{name}:{line_of(text, k)}: error: a kernel launch whose "
                               "configuration does not end with >>>")
        j = close + 3
        while j < len(m) and m[j].isspace():
            j += 1
        if j >= len(m) or m[j] != "(":
            raise RewriteError(f"{name}:{line_of(text, k)}: error: a kernel launch needs its "
                               "arguments in parentheses after >>>")
        args_end = matching(m, j, "(", ")")
        if args_end < 0:
            raise RewriteError(f"{name}:{line_of(text, k)}: error: the arguments of a kernel "
                               "launch are not closed")
        if bodies is None:
            bodies = device_bodies(m)
        if any(s < k < e for s, e in bodies):
            problems.append((line_of(text, k), "dynamic parallelism (a kernel launch in device code)"))
        config = text[k + 3:close]
        if len(split_top(m, text, k + 3, close)) > 4:
            raise RewriteError(f"{name}:{line_of(text, k)}: error: a kernel launch takes at most "
                               "four values between <<< and >>>")
        args = text[j + 1:args_end]
        flat = " ".join(callee.split())
        label = flat.replace("\\", "\\\\").replace('"', '\\"')
        new = (f'::zsim::launch_kernel("{label}", ::zsim::LaunchConfig({config}), '
               f"[&](auto &&...zsim_a) {{ {flat}(zsim_a...); }}")
        if args.strip():
            new += ", " + args
        new += ")"
        lost = text.count("\n", start, args_end + 1) - new.count("\n")
        edits.append((start, args_end + 1, new + "\n" * max(lost, 0)))
        pos = args_end + 1
    return edits


UNSUPPORTED = [
    (re.compile(r"\b(?:asm|__asm__|__asm)\s*(?:volatile\s*|__volatile__\s*)?\("), "inline PTX assembly (asm)"),
    (re.compile(r"\b(?:texture|surface)\s*<|\bcudaTextureObject_t\b|\bcudaSurfaceObject_t\b|"
                r"\btex(?:1D|2D|3D|Cubemap)\w*\s*[<(]|\bsurf(?:1D|2D|3D)\w*\s*[<(]|"
                r"\bcudaBindTexture\w*|\bcudaCreateTextureObject\b|\bcudaCreateSurfaceObject\b|"
                r"\bcudaMallocArray\b|\bcudaArray_t\b"), "textures and surfaces"),
    (re.compile(r"\bcu(?:Init|Device\w+|Ctx\w+|Module\w+|Launch\w*|MemAlloc\w*|Memcpy\w*|MemFree\w*|"
                r"Stream\w+|Event\w+|Func\w+|Link\w+|Graph\w+|TexObject\w+|Array\w+)\s*\("),
     "the CUDA driver API"),
    (re.compile(r"\bcudaGraph\w*|\bcudaStream(?:Begin|End)Capture\b"), "CUDA graphs"),
    (re.compile(r"\bthis_multi_grid\s*\(|\bmulti_grid_group\b"),
     "cooperative groups over several devices (this_multi_grid)"),
]
PLURAL = ("textures", "CUDA graphs")
LIBRARIES = re.compile(r"^\s*#\s*include\s*[<\"]\s*((cublas|cufft|cusparse|cusolver|cudnn|"
                       r"nvrtc|npp|nvToolsExt|nvtx3|cub/|cuda/|nvml|cutensor|nccl|optix|cudaGL|"
                       r"cuda_gl_interop|texture_fetch|mma\.h|cuda_pipeline|cuda_awbarrier)[^>\"]*)[>\"]", re.M)


def find_unsupported(text, m, keep):
    problems = []
    for pattern, feature in UNSUPPORTED:
        match = pattern.search(m)
        if match:
            problems.append((line_of(text, match.start()), feature))
    for match in LIBRARIES.finditer(keep):
        header = match.group(1)
        problems.append((line_of(text, match.start()), f"the library of <{header}>"))
    return problems


UNTYPED_LAUNCH = re.compile(
    r"\b(cudaLaunch(?:Cooperative)?Kernel)\s*\(\s*(?:\(\s*(?:const\s+)?void\s*\*\s*\)|"
    r"(?:reinterpret_cast|static_cast)\s*<\s*(?:const\s+)?void\s*\*\s*>\s*\(([^()]*)\))\s*")


def rewrite_untyped_launches(text, m):
    """`cudaLaunchKernel((void *)kernel, ...)` loses the kernel's type, which the runtime
    needs to pass the arguments: the cast goes, the typed form takes the call."""
    edits = []
    for match in UNTYPED_LAUNCH.finditer(m):
        kernel = text[match.start(2):match.end(2)] + " " if match.group(2) is not None else ""
        body = f"{match.group(1)}({kernel}"
        lost = text.count("\n", match.start(), match.end())
        edits.append((match.start(), match.end(), body + "\n" * lost))
    return edits


NOINLINE = re.compile(r"\b__noinline__\b")


def rewrite_noinline(m):
    """`__noinline__` as a specifier -> `__attribute__((noinline))`. It is no macro of our
    headers: the C++ library spells the attribute `__attribute__((__noinline__))`."""
    edits = []
    for match in NOINLINE.finditer(m):
        before = m[:match.start()].rstrip()
        if before.endswith(("(", ",")):
            continue
        edits.append((match.start(), match.end(), "__attribute__((noinline))"))
    return edits


QUOTED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]*/([^"/\n]+))"', re.M)


def rewrite_include_paths(text, keep, beside):
    """`#include "../common/book.h"` of a header that stands beside the source (a submission
    is flat) and is not at that path names the header beside it, as the user meant."""
    edits = []
    for match in QUOTED_INCLUDE.finditer(keep):
        path, base = match.group(1), match.group(2)
        if base in beside and not os.path.exists(os.path.join(beside[base], path)):
            edits.append((match.start(1), match.end(1), base))
    return edits


def rewrite(text, name, race_check=False, grid_wide=None, beside=None, warp_volatile=True):
    """Returns (rewritten text, [(line, feature)] of unsupported features). `beside` maps the
    names of the files in the source's folder to that folder."""
    m = mask(text)
    keep = mask(text, keep_strings=True)
    problems = find_unsupported(text, m, keep)
    edits = (rewrite_shared(text, m, race_check) + rewrite_launches(text, m, name, problems) +
             rewrite_untyped_launches(text, m) + rewrite_noinline(m) +
             rewrite_include_paths(text, keep, beside or {}))
    if warp_volatile and "volatile" in m:
        edits += rewrite_warp_volatile(text, m)
        if not race_check:
            edits += rewrite_volatile_shared(text, m, device_bodies(m))
    if race_check:
        edits += rewrite_race_check(text, m)
    edits += note_grid_shared(text, m, grid_wide)
    edits.sort(key=lambda e: (e[0], -e[1]))
    out, last = [], 0
    for start, end, new in edits:
        if start < last:
            continue
        out.append(text[last:start])
        out.append(new)
        last = end
    out.append(text[last:])
    return "".join(out), sorted(set(problems))


def kit_paths(args):
    kit = args.kit or os.environ.get("ZSIM_KIT") or os.path.dirname(HERE)
    include = os.path.join(kit, "include")
    lib = os.path.join(kit, "lib")
    if not os.path.isfile(os.path.join(include, "cuda_runtime.h")):
        sys.exit(f"zsim_cc: the simulator's headers are not in {include}")
    if not os.path.isfile(os.path.join(lib, "libzsim.a")):
        sys.exit(f"zsim_cc: the simulator's runtime is not in {lib}")
    return include, lib


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("-o", dest="output", default="a.out")
    p.add_argument("-I", dest="includes", action="append", default=[])
    p.add_argument("-D", dest="defines", action="append", default=[])
    p.add_argument("-O", dest="opt", default="2")
    p.add_argument("--kit", help="the simulator's kit folder (include/, lib/)")
    p.add_argument("--cxx", default=os.environ.get("ZSIM_CXX", "g++"))
    p.add_argument("--cc", default=os.environ.get("ZSIM_CC", "gcc"))
    p.add_argument("--keep", help="keep the rewritten sources in this folder")
    p.add_argument("--race-check", action="store_true",
                   help="report data races on shared memory (accesses by two threads of a "
                        "block with no barrier between)")
    p.add_argument("sources", nargs="+")
    args, rest = p.parse_known_args(argv)
    # nvcc options a learner may pass that mean nothing here (-arch=sm_70, -lineinfo, ...).
    args.ignored = rest
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    include, lib = kit_paths(args)
    sources = [s for s in args.sources if s.endswith(SOURCE_SUFFIXES)]
    others = [s for s in args.sources if not s.endswith(SOURCE_SUFFIXES)]
    if others:
        sys.exit(f"zsim_cc: not a source file: {others[0]}")
    if args.race_check:
        # What the checked elements cannot stand for (a reference to one, a template that
        # deduces their type) fails that compile: then the program is built without the check.
        status = build_in(args, sources, include, lib, quiet=True)
        if status == 0:
            return 0
        args.race_check = False
        status = build_in(args, sources, include, lib)
        if status == 0:
            print("zsim_cc: warning: this program does not compile with the race check on "
                  "shared memory; it is built without it", file=sys.stderr)
        return status
    return build_in(args, sources, include, lib)


def build_in(args, sources, include, lib, quiet=False):
    work = args.keep or tempfile.mkdtemp(prefix="zsim-cc-")
    try:
        return build(args, sources, include, lib, work, quiet)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def mirror(folders, work, compiled, race_check=False, warp_volatile=True):
    """Copies every text file of the sources' folders, rewritten; returns the problems found,
    the files the driver could not rewrite, and whether volatile pointers were rewritten."""
    problems = []
    rewrote_volatile = False
    failed = []
    files = []
    for index, folder in enumerate(folders):
        for entry in sorted(os.listdir(folder or ".")):
            path = os.path.join(folder, entry) if folder else entry
            if not entry.endswith(TEXT_SUFFIXES) or not os.path.isfile(path):
                continue
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                # A byte-order mark (a source saved on Windows) would follow our #line.
                files.append((index, entry, path, f.read().removeprefix("\ufeff")))
    # A kernel with grid groups may call device functions of other files: their shared
    # variables are noted too.
    grid_wide = any(GRID_WIDE.search(text) and GRID_WIDE.search(mask(text)) for _, _, _, text in files)
    uses_thrust = any(THRUST.search(text) for _, _, _, text in files)
    for index, entry, path, text in files:
        target = os.path.join(work, f"d{index}")
        os.makedirs(target, exist_ok=True)
        shown = os.path.normpath(path)
        try:
            beside = {e: folder or "." for i, e, _, _ in files if i == index}
            new, found = rewrite(text, shown, race_check, grid_wide, beside, warp_volatile)
            rewrote_volatile |= "::zsim::WarpVolatile<" in new
        except RewriteError as exc:
            failed.append(str(exc))
            new, found = text, []
        # Sources not named for this compile are not part of it.
        if not entry.endswith(SOURCE_SUFFIXES) or path in compiled:
            problems += [(shown, line, feature) for line, feature in found]
        quoted = shown.replace("\\", "\\\\").replace('"', '\\"')
        with open(os.path.join(target, entry), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(f'#line 1 "{quoted}"\n{new}')
    return problems, failed, rewrote_volatile, uses_thrust


def build(args, sources, include, lib, work, quiet=False):
    folders = []
    for s in sources:
        d = os.path.dirname(s)
        if d not in folders:
            folders.append(d)
    problems, failed, rewrote_volatile, uses_thrust = mirror(folders, work, set(sources),
                                                             args.race_check)
    if (failed or problems) and quiet:
        return 1
    if failed or problems:
        for line in failed:
            print(line, file=sys.stderr)
        for shown, line, feature in problems:
            verb = "are" if feature.startswith(PLURAL) else "is"
            print(f"{shown}:{line}: error: {feature} {verb} not supported by the functional "
                  "simulator", file=sys.stderr)
        return 1
    if rewrote_volatile:
        # What the stand-ins of volatile pointers cannot be (a template deducing its type from
        # an element, ...) fails that compile: then the program is built with plain ones.
        if compile_and_link(args, sources, folders, work, include, lib, True, uses_thrust) == 0:
            return 0
        mirror(folders, work, set(sources), args.race_check, warp_volatile=False)
        status = compile_and_link(args, sources, folders, work, include, lib, quiet, uses_thrust)
        if status == 0 and not quiet:
            print("zsim_cc: warning: this program does not compile with warp-synchronous "
                  "accesses through volatile pointers; it is built with plain ones (threads of "
                  "a warp do not run such code in lockstep)", file=sys.stderr)
        return status
    return compile_and_link(args, sources, folders, work, include, lib, quiet, uses_thrust)


def compile_and_link(args, sources, folders, work, include, lib, quiet, uses_thrust=False):
    # Stack-clash probes make a frame larger than the guard page (a large local array) touch
    # the guard page first, so an overflow is reported as one. g++ on AArch64 assumes a guard
    # of 64 KiB unless told ours is one page.
    common = [f"-O{args.opt}", "-pthread", "-fno-builtin-printf", "-fno-strict-aliasing",
              "-fstack-clash-protection"]
    if "clang" not in os.path.basename(args.cxx):
        common += ["--param", "stack-clash-protection-guard-size=12"]
    defines = [f"-D{d}" for d in args.defines] + ["-DTHRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP"]
    if args.race_check:
        defines.append("-DZSIM_RACECHECK=1")
    if uses_thrust:
        defines.append("-DZSIM_THRUST=1")
    errors = subprocess.DEVNULL if quiet else None
    # The submission's folders first, for both #include "" and <>, as -I. puts them for nvcc.
    incs = []
    for index in range(len(folders)):
        incs += ["-I", os.path.join(work, f"d{index}")]
    for extra in args.includes:
        incs += ["-I", extra]
    incs += ["-isystem", include]
    compiles = []
    for s in sources:
        d = folders.index(os.path.dirname(s))
        copy = os.path.join(work, f"d{d}", os.path.basename(s))
        if s.endswith(".c"):
            cmd = [args.cc, "-std=gnu17", *common[:1], *defines, *incs, "-c", copy]
        elif s.endswith(".cu"):
            cmd = [args.cxx, "-x", "c++", "-std=gnu++17", *common, "-D__CUDACC__", "-D__NVCC__",
                   "-D__CUDACC_VER_MAJOR__=12", "-D__CUDACC_VER_MINOR__=0", *defines, *incs,
                   "-include", "cuda_runtime.h", "-c", copy]
        else:
            cmd = [args.cxx, "-std=gnu++17", *common, *defines, *incs, "-c", copy]
        compiles.append(cmd)
    objects = []
    if len(compiles) == 1:
        # One source: compile and link in one step (one compiler start less).
        cmd = compiles[0]
        cmd = cmd[:cmd.index("-c")] + [cmd[-1]]
        if sources[0].endswith(".c"):
            cmd[0] = args.cxx
            cmd = [cmd[0], "-x", "c"] + cmd[1:]
        return link(args, cmd, lib, errors)
    procs = []
    limit = max(1, len(os.sched_getaffinity(0)))
    status = 0
    for i, cmd in enumerate(compiles):
        obj = os.path.join(work, f"o{i}.o")
        objects.append(obj)
        procs.append(subprocess.Popen(cmd + ["-o", obj], stderr=errors))
        if len(procs) >= limit:
            status |= procs.pop(0).wait()
    for p in procs:
        status |= p.wait()
    if status:
        return 1
    return link(args, [args.cxx, "-pthread", *objects], lib, errors)


def link(args, cmd, lib, errors=None):
    # The build's kit carries Boost.Context; an installed kit takes the system's.
    boost = os.path.join(lib, "libboost_context.a")
    cmd = cmd + ["-x", "none", "-o", args.output, os.path.join(lib, "libzsim.a"),
                 boost if os.path.isfile(boost) else "-l:libboost_context.a", "-lm"]
    return 1 if subprocess.call(cmd, stderr=errors) else 0


if __name__ == "__main__":
    sys.exit(main())
