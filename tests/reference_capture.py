#!/usr/bin/env python3
"""Prints the snapshot digest of a directory tree, computed without our code.

An independent oracle for capture: it walks the tree with Python's standard
library through directory descriptors (so trees deeper than PATH_MAX work),
never follows a link, and writes the snapshot JSON with json.dumps, whose
compact form with ensure_ascii=False escapes exactly the characters our
writer escapes. Nothing is excluded. Usage: reference_capture.py DIRECTORY
"""

import hashlib
import json
import os
import stat
import sys


def file_kind(dir_fd, name):
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd)
    try:
        digest = hashlib.sha256()
        length = 0
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            digest.update(chunk)
            length += len(chunk)
        return {"kind": "file", "digest": digest.hexdigest(), "length": length}, os.fstat(fd).st_mode
    finally:
        os.close(fd)


def walk(dir_fd, prefix, entries):
    names = sorted(os.fsencode(n) for n in os.listdir(dir_fd))
    for raw in names:
        name = os.fsdecode(raw)
        path = prefix + raw.decode("utf-8")  # strict: a non-UTF-8 name is an error
        st = os.lstat(name, dir_fd=dir_fd)
        if stat.S_ISDIR(st.st_mode):
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dir_fd)
            try:
                entries.append({"path": path, "mode": os.fstat(fd).st_mode & 0o777, "kind": {"kind": "directory"}})
                walk(fd, path + "/", entries)
            finally:
                os.close(fd)
        elif stat.S_ISLNK(st.st_mode):
            target = os.fsencode(os.readlink(name, dir_fd=dir_fd)).decode("utf-8")
            entries.append({"path": path, "mode": st.st_mode & 0o777, "kind": {"kind": "symlink", "target": target}})
        elif stat.S_ISREG(st.st_mode):
            kind, mode = file_kind(dir_fd, name)
            entries.append({"path": path, "mode": mode & 0o777, "kind": kind})
        else:
            raise SystemExit("unsupported entry: " + path)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: reference_capture.py DIRECTORY")
    root = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    entries = []
    try:
        walk(root, "", entries)
    finally:
        os.close(root)
    entries.sort(key=lambda e: e["path"].encode("utf-8"))
    snapshot = {"schema_version": 1, "entries": entries, "excluded_paths": []}
    text = json.dumps(snapshot, separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())


if __name__ == "__main__":
    main()
