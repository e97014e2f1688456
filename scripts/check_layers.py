#!/usr/bin/env python3
"""Checks that the library targets include each other in one direction only.

A library target is a folder whose CMakeLists.txt declares one (`tolv_module(name ...)` or
`add_library(tolv_name ...)`); its files are those below the folder that no deeper target
folder holds. Test code is left out: `*_test.cpp`, `*_bench.cpp`, `*test_support.*` and
anything under a `testing/` or `tests/` folder. An include names a target when the file it
resolves to (through the include roots, then beside the including file) belongs to one.

Exits 1 naming every cycle found; `--graph` prints the target graph; `--deps` also checks that
each target's link list names the targets it includes (the names that are targets of this tree);
`--root DIR` checks another tree.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
INCLUDE_ROOT_NAMES = ["components/client/service/src", "components", "shared", "."]
INCLUDE_ROOTS = []
SKIP_DIRS = {".git", "testing", "tests", "__pycache__"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
MODULE_RE = re.compile(r"\btolv_module\(\s*([A-Za-z0-9_]+)")
LIBRARY_RE = re.compile(r"\badd_library\(\s*(tolv_[A-Za-z0-9_]+)\s+(?:STATIC|INTERFACE|OBJECT)")
DEPS_RE = re.compile(r"\bDEPS\b(.*?)(?=\b(?:TEST_DEPS|EXCLUDE|NO_UNITY|OWN_TEST)\b|\))", re.S)


def is_test_file(name):
    return (name.endswith("_test.cpp") or name.endswith("_bench.cpp")
            or re.search(r"test_support\.(hpp|cpp|h)$", name) is not None)


def find_targets():
    """Maps each target folder to (target name, declared deps)."""
    targets = {}
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith("build"))
        if "CMakeLists.txt" not in filenames:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = re.sub(r"#.*", "", f.read())
        m = MODULE_RE.search(text)
        if m:
            name = "tolv_" + m.group(1)
            call = text[m.start():text.index(")", m.start()) + 1]
            d = DEPS_RE.search(call)
            deps = set(re.findall(r"\btolv_[A-Za-z0-9_]+", d.group(1))) if d else set()
            targets[dirpath] = (name, deps)
            continue
        m = LIBRARY_RE.search(text)
        if m:
            targets[dirpath] = (m.group(1), None)
    return targets


GENERATED = os.path.join(ROOT, "proto", "generated.pb.h")


def owner(path, targets):
    d = os.path.dirname(path)
    while d.startswith(ROOT):
        if d in targets:
            return targets[d][0]
        if d == ROOT:
            break
        d = os.path.dirname(d)
    return None


def source_files(targets):
    for folder in targets:
        for dirpath, dirnames, filenames in os.walk(folder):
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in SKIP_DIRS and os.path.join(dirpath, d) not in targets)
            for name in sorted(filenames):
                if name.endswith((".cpp", ".hpp", ".h")) and not is_test_file(name):
                    yield os.path.join(dirpath, name)


def resolve(include, including_file):
    if include.endswith(".pb.h"):
        return GENERATED  # protoc's output lives in the build folder
    for base in INCLUDE_ROOTS + [os.path.dirname(including_file)]:
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(candidate):
            return candidate
    return None


def build_graph(targets):
    edges = {}  # (from, to) -> example "file -> include"
    for path in source_files(targets):
        src = owner(path, targets)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for include in INCLUDE_RE.findall(text):
            resolved = resolve(include, path)
            if resolved is None:
                continue
            dst = owner(resolved, targets)
            if dst is None or dst == src:
                continue
            edges.setdefault((src, dst), f"{os.path.relpath(path, ROOT)} includes {include}")
    return edges


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iterative; returns the components of more than one node."""
    succ = {n: sorted({b for (a, b) in edges if a == n}) for n in nodes}
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, 0)]
        while work:
            node, i = work.pop()
            if i == 0:
                index[node] = low[node] = counter
                counter += 1
                stack.append(node)
                on_stack.add(node)
            recurse = False
            for j in range(i, len(succ[node])):
                nxt = succ[node][j]
                if nxt not in index:
                    work.append((node, j + 1))
                    work.append((nxt, 0))
                    recurse = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if recurse:
                continue
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
    return result


def one_cycle(component, edges):
    """A shortest cycle through the component's first node, for the message."""
    members = set(component)
    start = component[0]
    paths = {start: [start]}
    frontier = [start]
    while frontier:
        nxt = []
        for a in frontier:
            for (x, b) in sorted(edges):
                if x != a or b not in members:
                    continue
                if b == start:
                    return paths[a] + [start]
                if b not in paths:
                    paths[b] = paths[a] + [b]
                    nxt.append(b)
        frontier = nxt
    return component


def main(argv):
    global ROOT, INCLUDE_ROOTS, GENERATED
    if "--root" in argv:
        ROOT = os.path.abspath(argv[argv.index("--root") + 1])
    INCLUDE_ROOTS = [os.path.normpath(os.path.join(ROOT, r)) for r in INCLUDE_ROOT_NAMES]
    GENERATED = os.path.join(ROOT, "proto", "generated.pb.h")
    targets = find_targets()
    edges = build_graph(targets)
    nodes = {name for name, _ in targets.values()}
    if "--graph" in argv:
        for (a, b) in sorted(edges):
            print(f"{a} -> {b}    ({edges[(a, b)]})")
    failed = False
    for component in strongly_connected(nodes, edges):
        failed = True
        cycle = one_cycle(component, edges)
        print(f"include cycle between {len(component)} library targets: {', '.join(component)}")
        print("  for example: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"    {a} -> {b}: {edges[(a, b)]}")
    if "--deps" in argv:
        for folder, (name, deps) in sorted(targets.items(), key=lambda t: t[1][0]):
            if deps is None:
                continue
            included = {b for (a, b) in edges if a == name}
            own = {d for d in deps if d in nodes}
            missing = sorted(included - own)
            extra = sorted(own - included)
            if missing or extra:
                failed = True
                print(f"{name} ({os.path.relpath(folder, ROOT)}/CMakeLists.txt): "
                      f"links {' '.join(extra) or '-'} without including them; "
                      f"includes {' '.join(missing) or '-'} without linking them")
    if failed:
        return 1
    print(f"library targets in layers: {len(nodes)} targets, {len(edges)} include edges, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
