#!/usr/bin/env python3
"""Deterministic edits of two copies of one generated tree, for the review
and apply benchmarks: the session appends a line to 1,000 files, the origin
to 100 others (both counts times --scale); links are left alone.

    edit_trees.py ORIGIN SESSION SCALE
"""

import os
import sys

origin, session, scale = sys.argv[1], sys.argv[2], float(sys.argv[3])
files = []
for d, dirs, names in os.walk(session):
    dirs.sort()
    for n in sorted(names):
        p = os.path.join(d, n)
        if not os.path.islink(p):
            files.append(os.path.relpath(p, session))
session_count, origin_count = max(1, round(1000 * scale)), max(1, round(100 * scale))
step = max(1, len(files) // (session_count + origin_count))
picked = files[::step][: session_count + origin_count]
for i, rel in enumerate(picked):
    base = session if i < session_count else origin
    with open(os.path.join(base, rel), "a") as f:
        f.write("\nedited by the benchmark\n")
print(f"files: {len(files)}, session changes {min(session_count, len(picked))}, "
      f"origin changes {max(0, len(picked) - session_count)}")
