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
when every file compiles on its own, 1 when one does not, 2 when the check itself could not run (a build
folder or its compile commands it cannot read, a compiler that is not there or that did not finish): then
one line on stderr says what is missing, and no source file is blamed.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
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
    except OSError as e:
        raise CheckError(f"cannot read {commands}: {e.strerror or e} (configure the build folder first)") from e
    except ValueError as e:
        raise CheckError(f"cannot read {commands}: {e}") from e
    if not isinstance(entries, list):
        raise CheckError(f"{commands} is not a list of compile commands")
    seen = {}
    for entry in entries:
        try:
            args = entry.get("arguments") or shlex.split(entry["command"])
            unit = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        except (AttributeError, KeyError, TypeError, ValueError) as e:
            raise CheckError(f"{commands} holds an entry without a readable command, folder and file: {e!r}") from e
        if not args:
            raise CheckError(f"{commands} holds an empty command for {unit}")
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
            try:
                with open(unit, encoding="utf-8") as u:
                    text = u.read()
            except OSError as e:
                raise CheckError(f"cannot read the unit {unit} of {commands}: {e.strerror or e} (build the folder first)") from e
            for rel in UNIT_INCLUDE.findall(text):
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


def missing_compiler(compiler, build_dir):
    """None when `compiler` (as a compile command names it, run in the build folder) can be run, else why not."""
    if os.sep in compiler:
        path = os.path.join(build_dir, compiler)
        if not os.path.isfile(path):
            return "is not there"
        if not os.access(path, os.X_OK):
            return "cannot be run (not executable)"
        return None
    return None if shutil.which(compiler) else "is not on PATH"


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
    # What keeps the compiler from giving a verdict (it cannot start, it was ended by a signal, it wrote no
    # dependency list) is the check's failure, never the file's.
    try:
        with tempfile.TemporaryDirectory(prefix="tarvo-include-check-") as tmp:
            dep = os.path.join(tmp, "deps.d")
            cmd = [compiler] + flags + ["-fsyntax-only", "-MD", "-MF", dep, path]
            try:
                run = subprocess.run(cmd, cwd=build_dir, capture_output=True, text=True, errors="replace")
            except OSError as e:
                raise CheckError(f"cannot run the compiler {compiler}: {e.strerror or e}") from e
            if run.returncode < 0:
                raise CheckError(f"the compiler {compiler} was ended by signal {-run.returncode} while it checked "
                                 f"{os.path.relpath(path, root)}")
            if run.returncode != 0:
                return False, run.stderr, []
            try:
                deps = deps_from(dep)
            except OSError as e:
                raise CheckError(f"the compiler {compiler} wrote no dependency list for {os.path.relpath(path, root)}: "
                                 f"{e.strerror or e}") from e
            return True, "", [os.path.realpath(os.path.join(build_dir, d)) for d in deps]
    except OSError as e:
        raise CheckError(f"cannot make a temporary folder for the compiler: {e.strerror or e}") from e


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
              "and nothing more is kept (set XDG_CACHE_HOME to a writable folder to keep it)", file=sys.stderr, flush=True)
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
    # Every compiler the commands name is looked for before the first file: one that is gone (a build folder
    # configured on another machine or before an upgrade) is said once, by name.
    for compiler in sorted({c for c, _ in checks.values()}):
        why = missing_compiler(compiler, build_dir)
        if why:
            raise CheckError(f"the compiler {compiler} that {os.path.join(build_dir, 'compile_commands.json')} "
                             f"names {why}: install it or configure the build folder again")
    hashes = Hashes()
    # Said before the first file is checked: a record that cannot be kept costs time, never a verdict.
    why = writable_record(opts.cache)
    keep = why is None
    if not keep:
        print(f"include check: cannot write its record folder {opts.cache} ({why}): every file is checked and "
              "nothing is kept for the next run (set XDG_CACHE_HOME to a writable folder to keep it)", file=sys.stderr, flush=True)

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
    except Exception as e:
        # Exit 1 is kept for a source file that does not compile: anything else that stops the check is its own.
        print(f"include check: stopped by {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(2)
