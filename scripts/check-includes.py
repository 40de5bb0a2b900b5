#!/usr/bin/env python3
"""Every source file compiles on its own: without the precompiled header and outside its unity unit.

Reads a build folder's compile_commands.json (a unity build's units are opened to find their files), runs the
compiler's syntax check on each source file alone with that unit's flags less the precompiled header, and
prints each file that does not compile with its first errors; exits 1 if any does.

A record of every file that passed is kept outside the checkout, as a compiler cache keeps objects: the
command, the file's path under its checkout and the hash of every file the check read. A later run, in this
checkout or another clone, checks again only the files whose inputs changed, so the test command can afford
it on every run.

    scripts/check-includes.py BUILD_DIR [--jobs N] [--cache DIR] [--progress SECONDS]

While it checks it prints how many files are done of all, every SECONDS (30 unless set; 0: never). A record
folder it cannot write is said at once, in one line on stderr, and the check goes on keeping nothing. Exits 0
when every file compiles on its own, 1 when one does not, 2 when the check itself could not run.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import time

UNIT_INCLUDE = re.compile(r'^#include "([^"]+\.(?:cpp|cc))"\s*$', re.M)
# Flags that only shape code generation or name the unit's own files: a syntax check needs none of them.
DROPPED_PREFIXES = ("-fsanitize", "-fno-sanitize", "-g", "-ffunction-sections", "-fdata-sections", "-Winvalid-pch")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx")


def source_root(build_dir):
    cache = os.path.join(build_dir, "CMakeCache.txt")
    with open(cache, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return os.path.realpath(line.split("=", 1)[1].strip())
    raise CheckError(f"{cache} names no source folder")


class CheckError(Exception):
    """The check cannot run: said in one line, never blamed on a source file."""


def writable_record(folder):
    """None when the record folder takes a file, else why not."""
    try:
        os.makedirs(folder, exist_ok=True)
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".probe-")
        os.close(fd)
        os.unlink(probe)
        return None
    except OSError as e:
        return e.strerror or str(e)


def checks_of(build_dir, root):
    """(source file, compiler argument list) for each source file of the tree that the build compiles."""
    commands = os.path.join(build_dir, "compile_commands.json")
    try:
        with open(commands, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        raise CheckError(f"cannot read {commands}: {e}") from e
    seen = {}
    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        unit = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        flags = []
        skip = False
        for i, a in enumerate(args[1:], start=1):
            if skip:
                skip = False
                continue
            if a in ("-o", "-include", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-c", "-MD", "-MMD") or a.startswith(DROPPED_PREFIXES):
                continue
            if os.path.realpath(os.path.join(entry["directory"], a)) == unit:
                continue
            flags.append(a)
        files = []
        if os.sep + "unity" + os.sep in unit and unit.startswith(os.path.realpath(build_dir)):
            with open(unit, encoding="utf-8") as u:
                for rel in UNIT_INCLUDE.findall(u.read()):
                    files.append(os.path.realpath(os.path.join(os.path.dirname(unit), rel)))
        else:
            files.append(unit)
        for f in files:
            # Generated files (the build folder's) and anything outside the tree are not ours to check.
            if not f.startswith(root + os.sep) or f.startswith(os.path.realpath(build_dir) + os.sep):
                continue
            if not f.endswith(SOURCE_SUFFIXES):
                continue
            seen.setdefault(f, (args[0], flags))
    return seen


class Hashes:
    """File hashes, each file read once a run."""

    def __init__(self):
        self.known = {}

    def of(self, path):
        h = self.known.get(path)
        if h is None:
            try:
                with open(path, "rb") as f:
                    h = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                h = "missing"
            self.known[path] = h
        return h


def portable(text, root):
    return text.replace(root, "@ROOT@")


def key_of(compiler, flags, path, root):
    text = "\0".join([compiler] + [portable(a, root) for a in flags] + [portable(path, root)])
    return hashlib.sha256(text.encode()).hexdigest()


def deps_from(dep_file):
    with open(dep_file, encoding="utf-8", errors="replace") as f:
        text = f.read().replace("\\\n", " ")
    _, _, rest = text.partition(":")
    # Paths with spaces are escaped as "\ " in a dependency file.
    return [p.replace("\\ ", " ") for p in re.split(r"(?<!\\)\s+", rest.strip()) if p]


def still_good(record, root, hashes):
    for dep, h in record.get("deps", {}).items():
        if hashes.of(dep.replace("@ROOT@", root)) != h:
            return False
    return True


def check(compiler, flags, path, root, build_dir):
    with tempfile.TemporaryDirectory(prefix="tarvo-include-check-") as tmp:
        dep = os.path.join(tmp, "deps.d")
        cmd = [compiler] + flags + ["-fsyntax-only", "-MD", "-MF", dep, path]
        run = subprocess.run(cmd, cwd=build_dir, capture_output=True, text=True)
        if run.returncode != 0:
            return False, run.stderr, []
        return True, "", [os.path.realpath(os.path.join(build_dir, d)) for d in deps_from(dep)]


def keep_record(record_path, record, cache):
    """Writes one record; False (said once) when the folder stops taking them, and the check goes on."""
    try:
        os.makedirs(os.path.dirname(record_path), exist_ok=True)
        # Written whole or not at all, so a killed run leaves no record that passes a file unchecked.
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(record_path), suffix=".tmp")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(record, f)
            os.replace(tmp, record_path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
        return True
    except OSError as e:
        print(f"include check: cannot write its record folder {cache} ({e.strerror or e}): the rest is checked "
              "and nothing more is kept", file=sys.stderr, flush=True)
        return False


def main():
    ap = argparse.ArgumentParser(description="Each source file compiles on its own.")
    ap.add_argument("build_dir")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    ap.add_argument("--cache", default=os.path.join(cache_home, "tarvo", "include-check"))
    ap.add_argument("--progress", type=float, default=30, help="seconds between progress lines (0: none)")
    opts = ap.parse_args()
    build_dir = os.path.realpath(opts.build_dir)
    try:
        root = source_root(build_dir)
    except OSError as e:
        raise CheckError(f"cannot read the build folder {build_dir}: {e.strerror or e}") from e
    checks = checks_of(build_dir, root)
    hashes = Hashes()
    # Said before the first file is checked: a record that cannot be kept costs time, never a verdict.
    why = writable_record(opts.cache)
    keep = why is None
    if not keep:
        print(f"include check: cannot write its record folder {opts.cache} ({why}): every file is checked and "
              "nothing is kept for the next run", file=sys.stderr, flush=True)

    todo = []
    for path, (compiler, flags) in sorted(checks.items()):
        key = key_of(compiler, flags, path, root)
        record_path = os.path.join(opts.cache, key[:2], key + ".json")
        try:
            with open(record_path, encoding="utf-8") as f:
                if still_good(json.load(f), root, hashes):
                    continue
        except (OSError, ValueError):
            pass
        todo.append((path, compiler, flags, record_path))

    failed = []
    done = 0
    started = time.monotonic()
    stop = threading.Event()

    def report():
        # The files done of all, on a clock of its own: one file can take longer than the interval.
        while not stop.wait(opts.progress):
            print(f"include check: {done} of {len(todo)} files checked ({len(failed)} failed, "
                  f"{len(checks) - len(todo)} unchanged), {int(time.monotonic() - started)}s", flush=True)

    reporter = None
    if opts.progress > 0 and todo:
        print(f"include check: {len(todo)} of {len(checks)} files to check with {max(1, opts.jobs)} jobs", flush=True)
        reporter = threading.Thread(target=report, daemon=True)
        reporter.start()
    try:
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs))
        try:
            futures = {pool.submit(check, c, fl, p, root, build_dir): (p, rp) for p, c, fl, rp in todo}
            for fut in concurrent.futures.as_completed(futures):
                path, record_path = futures[fut]
                ok, errors, deps = fut.result()
                done += 1
                if not ok:
                    failed.append((path, errors))
                    continue
                if keep:
                    keep = keep_record(record_path, {"deps": {portable(d, root): hashes.of(d) for d in deps}}, opts.cache)
        finally:
            # Stopped early (an interrupt): the files not begun are dropped, not checked before it ends.
            pool.shutdown(wait=True, cancel_futures=True)
    finally:
        stop.set()

    for path, errors in sorted(failed):
        lines = [l for l in errors.splitlines() if "error" in l][:6] or errors.splitlines()[:6]
        print(f"does not compile on its own: {os.path.relpath(path, root)}")
        for l in lines:
            print("    " + portable(l, root).replace("@ROOT@/", ""))
    print(f"include check: {len(checks)} files, {len(todo)} checked, {len(checks) - len(todo)} unchanged, "
          f"{len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckError as e:
        print(f"include check: {e}", file=sys.stderr)
        sys.exit(2)
    except KeyboardInterrupt:
        # Stopped to be run again with more jobs: what passed is on record, nothing is reported.
        sys.exit(130)
