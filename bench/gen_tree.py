#!/usr/bin/env python3
"""Deterministic benchmark tree: the same seed always gives the same bytes.

The default shape stands in for a mid-sized source tree: about 20,000 files
in about 2,000 folders, log-normal sizes around a 4 KiB median plus a few
8 MiB files (about 200 MB in all), 200 relative symbolic links that stay
inside the tree, and 5% of the files repeating another file's content.
Contents are text-like so that peers which compress (git) see realistic
ratios. --scale shrinks (or grows) every count for quick checks.
"""

import argparse
import math
import os
import random
import sys

MIB = 1024 * 1024
MEDIAN_SIZE = 4096
SIGMA = 1.2  # with the big files, ~10 KB mean per file
MAX_SIZE = 8 * MIB
BIG_FILES_PER_20K = 4
CORPUS_SIZE = 12 * MIB  # every file is a slice of this text
EXTENSIONS = (".c", ".h", ".txt", ".json", ".md", ".py", ".rs", ".bin")


def positive_count(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def positive_float(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("dest", help="directory to create (must not exist, or be empty)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--files", type=positive_count, default=20000)
    p.add_argument("--dirs", type=positive_count, default=2000)
    p.add_argument("--links", type=positive_count, default=200)
    p.add_argument("--duplicates", type=float, default=0.05, help="fraction of files repeating another's content")
    p.add_argument("--scale", type=positive_float, default=1.0, help="multiplies files, dirs, links and big files")
    args = p.parse_args(argv)
    if not 0 <= args.duplicates < 1:
        p.error("--duplicates must be in [0, 1)")
    return args


def make_corpus(rng):
    # Source-like lines from a fixed vocabulary: compresses about 3:1 with zlib.
    letters = "abcdefghijklmnopqrstuvwxyz_"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(3000)]
    punct = ("(", ")", ";", " = ", ", ", " {", "}", " + ", "->", ".")
    lines = []
    size = 0
    while size < CORPUS_SIZE:
        parts = [" " * (4 * rng.randint(0, 4))]
        for _ in range(rng.randint(1, 12)):
            parts.append(rng.choice(words))
            parts.append(rng.choice(punct))
        line = "".join(parts) + "\n"
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()[:CORPUS_SIZE]


def file_sizes(rng, count, big):
    sizes = []
    for _ in range(count - big):
        size = int(rng.lognormvariate(math.log(MEDIAN_SIZE), SIGMA))
        sizes.append(min(size, MAX_SIZE))
    sizes.extend([MAX_SIZE] * big)
    rng.shuffle(sizes)
    return sizes


def make_dirs(rng, count):
    """Relative paths of `count` directories forming one random tree under ''."""
    dirs = [""]
    depth = {"": 0}
    for i in range(count):
        # Favour shallow parents a little so the tree is bushy, not a chain.
        parent = rng.choice(dirs) if rng.random() < 0.7 else rng.choice(dirs[: max(1, len(dirs) // 4)])
        name = f"dir{i:05d}"
        path = f"{parent}/{name}" if parent else name
        dirs.append(path)
        depth[path] = depth[parent] + 1
    return dirs


def content_for(corpus, rng, index, seed, size):
    # A unique first line keeps every non-duplicate content distinct.
    head = f"// file {index} seed {seed}\n".encode()
    if size <= len(head):
        return head[:size]
    body = size - len(head)
    start = rng.randrange(0, len(corpus) - body + 1)
    return head + corpus[start : start + body]


def main(argv):
    args = parse_args(argv)
    n_files = round(args.files * args.scale)
    n_dirs = round(args.dirs * args.scale)
    n_links = round(args.links * args.scale)
    n_big = min(n_files, round(BIG_FILES_PER_20K * args.files / 20000 * args.scale))

    dest = args.dest
    if os.path.lexists(dest) and (not os.path.isdir(dest) or os.path.islink(dest) or os.listdir(dest)):
        sys.exit(f"gen_tree: {dest} exists and is not an empty directory")
    os.makedirs(dest, exist_ok=True)

    rng = random.Random(args.seed)
    corpus = make_corpus(rng)
    dirs = make_dirs(rng, n_dirs)
    for d in dirs[1:]:
        os.mkdir(os.path.join(dest, d))

    sizes = file_sizes(rng, n_files, n_big)
    n_dups = round(n_files * args.duplicates) if n_files > 1 else 0
    dup_indices = set(rng.sample(range(1, n_files), n_dups)) if n_dups else set()

    files = []  # relative paths
    originals = []  # contents below 1 MiB that duplicates may repeat
    total = 0
    duplicated = 0
    for i in range(n_files):
        folder = rng.choice(dirs)
        name = f"file{i:05d}{rng.choice(EXTENSIONS)}"
        path = f"{folder}/{name}" if folder else name
        if i in dup_indices and originals:
            data = rng.choice(originals)
            duplicated += 1
        else:
            data = content_for(corpus, rng, i, args.seed, sizes[i])
            if len(data) < MIB:
                originals.append(data)
        full = os.path.join(dest, path)
        with open(full, "wb") as f:
            f.write(data)
        if rng.random() < 0.05:
            os.chmod(full, 0o755)
        files.append(path)
        total += len(data)

    # Links point at files (mostly) or folders elsewhere in the tree, written
    # relative to the link's folder so they never leave the tree.
    targets_dirs = dirs[1:]
    made_links = 0
    for i in range(n_links):
        folder = rng.choice(dirs)
        if files and (rng.random() < 0.8 or not targets_dirs):
            target = rng.choice(files)
        elif targets_dirs:
            target = rng.choice(targets_dirs)
        else:
            break
        if target == folder or folder.startswith(target + "/"):
            target = files[0] if files else None
            if target is None:
                continue
        rel = os.path.relpath(target, folder or ".")
        name = f"link{i:04d}"
        os.symlink(rel, os.path.join(dest, folder, name))
        made_links += 1

    print(
        f"gen_tree: seed {args.seed}: {n_files} files ({duplicated} duplicate contents, {n_big} of 8 MiB), "
        f"{n_dirs} directories, {made_links} symlinks, {total} bytes ({total / 1e6:.1f} MB) in {dest}"
    )


if __name__ == "__main__":
    main(sys.argv[1:])
