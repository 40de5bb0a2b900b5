#!/usr/bin/env python3
"""Finds file-local functions that a unity unit joins into one overload set.

In a unit (cmake/unity.cmake), the anonymous namespaces of its files are one namespace: a helper of one file
can become an overload of another file's helper of the same name, and a call may then choose the neighbour's
silently. For each unit's object this lists the file-local function names with more than one signature that
more than one of the unit's files defines. Exit status 1 when there is any: rename one, or list the file in
cmake/unity-alone.txt.

Usage: check-unity-overloads.py <build folder>
"""
import collections
import concurrent.futures
import os
import re
import subprocess
import sys

build = sys.argv[1]
units = []
for root, _, files in os.walk(os.path.join(build, "CMakeFiles")):
    for f in files:
        if f.endswith(".cpp.o") and "/unity/" in os.path.join(root, f):
            units.append(os.path.join(root, f))


def unit_source(obj):
    # CMakeFiles/<target>.dir/unity/<target>/<unit>.cpp.o -> <build>/unity/<target>/<unit>.cpp
    rel = obj.split(".dir/", 1)[1]
    return os.path.join(build, rel[: -len(".o")])


def strip_templates(name):
    out, depth = [], 0
    for ch in name:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def check(obj):
    found = []
    src = unit_source(obj)
    if not os.path.exists(src):
        return found
    members = []
    for line in open(src):
        m = re.match(r'#include "(.+)"', line)
        if m:
            members.append(os.path.normpath(os.path.join(os.path.dirname(src), m.group(1))))
    nm = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True, text=True).stdout
    sigs = collections.defaultdict(set)
    for line in nm.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in "tTwW":
            continue
        sym = parts[2]
        if "(anonymous namespace)::" not in sym or "{lambda" in sym or "::operator" in sym:
            continue
        head = strip_templates(sym.split("(", 1)[0]) if "(" in sym else None
        if not head or head.endswith("::") or "::__" in head:
            continue
        # Only free functions directly in an anonymous namespace: members of its classes cannot clash.
        if not re.search(r"\(anonymous namespace\)::[A-Za-z_]\w*$", head):
            continue
        sigs[head].add(sym)
    for head, s in sorted(sigs.items()):
        if len(s) < 2:
            continue
        base = head.rsplit("::", 1)[1]
        defining = [f for f in members
                    if re.search(r"^[A-Za-z].*[\s*&]" + re.escape(base) + r"\s*\(", open(f, errors="replace").read(), re.M)]
        if len(defining) >= 2:
            found.append(f"{os.path.relpath(src, build)}: {head}: {len(s)} overloads from " +
                         ", ".join(os.path.relpath(f) for f in defining))
    return found


with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
    problems = [line for lines in pool.map(check, sorted(units)) for line in lines]
print("\n".join(problems)) if problems else None
sys.exit(1 if problems else 0)
