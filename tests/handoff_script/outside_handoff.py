#!/usr/bin/python3
"""The outside handoff, as a test double for the recovery's crash matrix.

Replaces an origin folder with a new tree the way the handoff program that
writes session records does, one file-system call after another, so that a
test can kill it before any call (strace -e inject=...:signal=KILL:when=N)
and check what the session repository's recovery makes of the rest:

  1. stage: copy the new tree into <parent>/.verdanook-handoff-<id>/replacement
     with its directory modes;
  2. write the journal sessions/<id>/handoff-transaction.json;
  3. swap: origin -> backup; make both trees writable; move the excluded
     paths from the backup into the replacement; restore both trees' modes;
     replacement -> origin (no-replace renames throughout);
  4. mark the session record archived with the journal's digest;
  5. promote the backup to <parent>/.verdanook-origin-backup-<id>;
  6. remove the transaction directory, then the journal.

Usage: outside_handoff.py CONFIG.json, where the config holds sessions,
session_id, origin, transaction_directory (beside the origin, named
".verdanook-handoff-…"), new_tree, excluded_paths (in the order they are moved)
and archive_digest. Deterministic: every walk is sorted. Standard library
only; the no-replace rename is renameat2 through ctypes.
"""
import ctypes
import json
import os
import sys

RENAME_NOREPLACE = 1
AT_FDCWD = -100
_libc = ctypes.CDLL(None, use_errno=True)


def rename_noreplace(source, target):
    if _libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), RENAME_NOREPLACE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), source)


def directories(root, skip=()):
    """Relative paths of the directories below root, parents first, sorted;
    nothing inside a skipped path."""
    out = []

    def walk(relative):
        here = os.path.join(root, relative) if relative else root
        for name in sorted(os.listdir(here)):
            path = os.path.join(relative, name) if relative else name
            if path in skip:
                continue
            full = os.path.join(root, path)
            if os.path.isdir(full) and not os.path.islink(full):
                out.append(path)
                walk(path)

    walk("")
    return out


def copy_tree(source, target):
    os.mkdir(target)
    modes = []
    for relative in [""] + directories(source):
        src = os.path.join(source, relative) if relative else source
        dst = os.path.join(target, relative) if relative else target
        for name in sorted(os.listdir(src)):
            s, d = os.path.join(src, name), os.path.join(dst, name)
            if os.path.islink(s):
                os.symlink(os.readlink(s), d)
            elif os.path.isdir(s):
                os.mkdir(d)
            else:
                with open(s, "rb") as f:
                    data = f.read()
                fd = os.open(d, os.O_WRONLY | os.O_CREAT | os.O_EXCL, os.stat(s).st_mode & 0o7777)
                os.write(fd, data)
                os.close(fd)
        if relative:
            modes.append([relative, os.stat(src).st_mode & 0o7777])
    return modes


def set_modes(root, root_mode, modes, extra=0):
    """Forwards with extra bits (opening up), or backwards without."""
    if extra:
        os.chmod(root, root_mode | extra)
        for relative, mode in modes:
            os.chmod(os.path.join(root, relative), mode | extra)
    else:
        for relative, mode in reversed(modes):
            os.chmod(os.path.join(root, relative), mode)
        os.chmod(root, root_mode)


def write_replacing(path, text):
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, text.encode())
    os.fsync(fd)
    os.close(fd)
    os.rename(temporary, path)


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    session_id = config["session_id"]
    origin = config["origin"]
    excluded = config["excluded_paths"]
    parent = os.path.dirname(origin)
    tx = config["transaction_directory"]
    replacement = os.path.join(tx, "replacement")
    backup = os.path.join(tx, "origin-backup")
    destination = os.path.join(parent, ".verdanook-origin-backup-" + session_id)
    session_dir = os.path.join(config["sessions"], session_id)
    journal = os.path.join(session_dir, "handoff-transaction.json")
    record_path = os.path.join(session_dir, "session.json")

    # 1. stage
    os.mkdir(tx)
    replacement_modes = copy_tree(config["new_tree"], replacement)
    origin_mode = os.stat(origin).st_mode & 0o7777
    set_modes(replacement, origin_mode, replacement_modes)

    # 2. journal
    backup_modes = [[p, os.stat(os.path.join(origin, p)).st_mode & 0o7777]
                    for p in directories(origin, skip=set(excluded))]
    write_replacing(journal, json.dumps({
        "schema_version": 1,
        "session_id": session_id,
        "archive_digest": config["archive_digest"],
        "origin": origin,
        "transaction_directory": tx,
        "replacement": replacement,
        "backup": backup,
        "backup_destination": destination,
        "origin_mode": origin_mode,
        "backup_directory_modes": backup_modes,
        "replacement_directory_modes": replacement_modes,
        "excluded_paths": excluded,
    }))

    # 3. swap
    rename_noreplace(origin, backup)
    set_modes(backup, origin_mode, backup_modes, extra=0o700)
    set_modes(replacement, origin_mode, replacement_modes, extra=0o700)
    for relative in excluded:
        source = os.path.join(backup, relative)
        if os.path.lexists(source):
            os.makedirs(os.path.dirname(os.path.join(replacement, relative)), exist_ok=True)
            rename_noreplace(source, os.path.join(replacement, relative))
    set_modes(replacement, origin_mode, replacement_modes)
    set_modes(backup, origin_mode, backup_modes)
    rename_noreplace(replacement, origin)

    # 4. commit
    with open(record_path) as f:
        record = json.load(f)
    record["phase"] = {"phase": "archived", "archive": config["archive_digest"]}
    write_replacing(record_path, json.dumps(record))

    # 5. promote, 6. clean up
    rename_noreplace(backup, destination)
    os.rmdir(tx)
    os.unlink(journal)


if __name__ == "__main__":
    main()
