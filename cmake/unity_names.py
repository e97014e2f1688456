#!/usr/bin/env python3
"""Splits the files of a unity-built target into batches that can share a translation unit.

Usage: unity_names.py BATCH_SIZE FILE...

A unity build compiles several .cpp files as one, so names with internal linkage
(anything in an anonymous namespace, `static` functions and variables at namespace
scope) and macros a file defines become visible to the files after it: a second
definition fails to compile, and a second overload of a function silently takes part
in the other file's calls. This reads each file's internal names (a light scan, not a
parser: it follows braces, skips comments and literals; const variables at namespace
scope count, as they have internal linkage too, and so do classes and aliases a .cpp
file defines) and puts each file, in order, into the
first batch that has room, declares none of its names and, where a name is an internal
function, calls nothing by that name (the internal overload would join a call that means a
function declared in a header, and the other way round). It prints `<file>;<batch>`
lines (a CMake list), so a file added later joins or opens one batch and leaves the
others as they were.
"""

import re
import sys

_WORD = re.compile(r"[A-Za-z_]\w*")
_DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)", re.M)
_TYPE_HEAD = re.compile(r"\b(?:class|struct|union|enum(?:\s+(?:class|struct))?)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)")
# const or constexpr, not inline or extern, and not a function: internal linkage.
_INTERNAL_CONST = re.compile(r"\s*(?:static\s+)?(?:constexpr|const)\b(?![^=({]*\b(?:inline|extern)\b)[^(]*?(?:=|\{|$)", re.S)
# A class defined in a .cpp file belongs to that file even outside an anonymous namespace.
_TYPE_DEF = re.compile(r"\s*(?:template\s*<.*?>\s*)?(?:class|struct|union|enum)\b[^(]*$", re.S)
_USING = re.compile(r"^\s*using\s+([A-Za-z_]\w*)\s*=")
_KEYWORDS = {
    "const", "constexpr", "consteval", "constinit", "inline", "static", "thread_local",
    "extern", "volatile", "mutable", "noexcept", "override", "final", "return", "operator",
    "decltype", "sizeof", "alignof", "template", "typename", "requires", "auto",
}


def _strip(text):
    """Blanks comments, string and character literals (raw strings too), keeping lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            j = text.find(")" + delim + '"', k)
            j = n if j < 0 else j + len(delim) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _drop_preprocessor(text):
    return re.sub(r"^[ \t]*#.*(?:\\\n.*)*$", "", text, flags=re.M)


def _declared_name(chunk):
    """The name a namespace-scope declaration or definition introduces, if any."""
    chunk = re.sub(r"\[\[.*?\]\]", " ", chunk, flags=re.S).strip()
    chunk = re.sub(r"^template\s*<.*?>\s*(?=[A-Za-z_])", "", chunk, flags=re.S)
    if not chunk or chunk.startswith(("namespace", "static_assert", "friend")):
        return None
    if chunk.startswith("using") and "=" not in chunk:
        return None  # a using-declaration may repeat
    m = _USING.match(chunk)
    if m:
        return m.group(1)
    m = _TYPE_HEAD.match(chunk.lstrip()) if re.match(r"\s*(?:class|struct|union|enum)\b", chunk) else None
    if m and "(" not in chunk.split("{")[0]:
        return m.group(1)
    # Up to the first top-level '(' (a function) or '=' / '{' / '[' / end (a variable).
    depth = 0
    cut = len(chunk)
    for idx, ch in enumerate(chunk):
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif depth == 0 and ch in "(={[;":
            cut = idx
            break
    head = chunk[:cut]
    if "operator" in head:
        return None
    words = [w for w in _WORD.findall(head) if w not in _KEYWORDS]
    # One word before '(' is a macro call (TEST(...)) unless `auto` led it.
    if len(words) < 2 and not (words and re.search(r"\bauto\b", head)):
        return None
    return words[-1] if words else None


# An unqualified call: a member call or a qualified one names its own function.
_CALL = re.compile(r"(?<![\w.>:])([A-Za-z_]\w*)\s*\(")
_STATEMENTS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "alignof", "decltype"}


def internal_names(path):
    return scan(path)[0]


def scan(path):
    """The file's internal names, those of them that are functions, and every name it calls."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    names = set(_DEFINE.findall(text))
    functions = set()
    text = _drop_preprocessor(_strip(text))
    calls = set(_CALL.findall(text)) - _STATEMENTS
    # Scope stack: "anon", "ns" (named namespace) or "other" (any other brace).
    stack = []
    start = 0
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "{};":
            chunk = text[start:i]
            at_namespace_scope = all(s != "other" for s in stack)
            in_anon = at_namespace_scope and "anon" in stack
            if c == "{":
                if re.search(r"\bnamespace\s*$", chunk) and not re.search(r"\busing\s+namespace\s*$", chunk):
                    stack.append("anon")
                elif re.search(r"\bnamespace\s+[\w:]+\s*$", chunk) or re.search(r'\bextern\s*""\s*$', chunk):
                    stack.append("ns")
                else:
                    if at_namespace_scope:
                        if (in_anon or re.match(r"\s*(?:template\s*<.*?>\s*)?static\b", chunk, re.S)
                                or _INTERNAL_CONST.match(chunk) or _TYPE_DEF.match(chunk)):
                            name = _declared_name(chunk)
                            if name:
                                names.add(name)
                                if re.search(r"\b" + name + r"\s*\(", chunk):
                                    functions.add(name)
                    stack.append("other")
            elif c == "}":
                if stack:
                    stack.pop()
            else:  # ';'
                if at_namespace_scope and (in_anon or re.match(r"\s*static\b", chunk) or _INTERNAL_CONST.match(chunk)
                                           or _USING.match(chunk)):
                    name = _declared_name(chunk)
                    if name:
                        names.add(name)
                        if re.search(r"\b" + name + r"\s*\(", chunk):
                            functions.add(name)
            start = i + 1
        i += 1
    return names, functions - _STATEMENTS, calls


def main(argv):
    batch_size = max(1, int(argv[0]))
    batches = []  # [internal names, internal functions, called names, file count]
    out = []
    for path in argv[1:]:
        names, functions, calls = scan(path)
        for index, batch in enumerate(batches):
            if (batch[3] < batch_size and not (batch[0] & names) and not (batch[1] & calls)
                    and not (functions & batch[2])):
                break
        else:
            batches.append([set(), set(), set(), 0])
            index = len(batches) - 1
        batches[index][0] |= names
        batches[index][1] |= functions
        batches[index][2] |= calls
        batches[index][3] += 1
        out.append(f"{path};{index}")
    print(";".join(out), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
