#!/usr/bin/env python3
"""Writes an Office-like zip package with Python's zipfile for the package checks' tests.

Usage: office_zip.py OUT SPEC_JSON, SPEC a list of entries {"name", "data"?, "size"?, "encrypted"?}
or {"repeat": N, "prefix": P} for N small entries named P0, P1, ...

Entries are written with data descriptors (the output is not seekable), so local headers carry no
sizes, and a "size" is then recorded in the central directory alone (as a zip64 extra beyond 32 bits),
as a package that declares more than it holds would. "encrypted" sets the encryption flag there.
"""
import io
import json
import sys
import zipfile


class Unseekable(io.RawIOBase):
    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, data):
        return self.target.write(data)


def main():
    out, spec = sys.argv[1], json.loads(sys.argv[2])
    entries = []
    for item in spec:
        if "repeat" in item:
            entries += [{"name": f"{item['prefix']}{i}"} for i in range(item["repeat"])]
        else:
            entries.append(item)
    with open(out, "wb") as raw:
        with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as package:
            for entry in entries:
                package.writestr(entry["name"], entry.get("data", ""))
            for info, entry in zip(package.filelist, entries):
                if "size" in entry:
                    info.file_size = entry["size"]
                if entry.get("encrypted"):
                    info.flag_bits |= 0x1


main()
