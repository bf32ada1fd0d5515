#!/usr/bin/env bash
# The workspace tool's review and apply on one generated tree: three
# snapshots (baseline, origin, session) of about 20,000 paths where the
# session changes 1,000 files and the origin 100 others (no text conflicts),
# reviewed with hyperfine; then one apply of the whole tree, timed, and
# traced once to count its captures and fsyncs. Run by hand; not part of
# ./test.
#
#   bench/run_workspace.sh
#
# Environment:
#   RUNS=5 WARMUP=1       hyperfine runs for review
#   SCALE=1 SEED=1        tree shape (bench/gen_tree.py); the changed-file
#                         counts scale too
#   BENCH_TMPDIR=dir      parent of the scratch directory (default $TMPDIR or /tmp)
#   BUILD_DIR=dir         build directory (default build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
warmup=${WARMUP:-1}
scale=${SCALE:-1}
build=${BUILD_DIR:-$root/build/default}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_workspace cmake ninja hyperfine python3 strace

bench_scratch

bench_build verdanook-workspace
tool=$build/workspace/verdanook-workspace

echo "== trees"
python3 "$root/bench/gen_tree.py" --seed "${SEED:-1}" --scale "$scale" "$work/parent/origin" >/dev/null
cp -a "$work/parent/origin" "$work/session"
python3 "$root/bench/edit_trees.py" "$work/parent/origin" "$work/session" "$scale"
echo "paths: $(find "$work/parent/origin" -mindepth 1 | wc -l)"

digest() { python3 -c 'import json,sys; print(json.load(sys.stdin)["digest"])'; }
store=$work/store
# The baseline is the tree before anyone's edits: the generator again.
python3 "$root/bench/gen_tree.py" --seed "${SEED:-1}" --scale "$scale" "$work/baseline" >/dev/null
baseline=$("$tool" --store "$store" capture "$work/baseline" | digest)
origin=$("$tool" --store "$store" capture "$work/parent/origin" | digest)
session=$("$tool" --store "$store" capture "$work/session" | digest)

echo "== review"
review="$tool --store $store review $baseline $origin $session"
$review >"$work/review.json"
python3 - "$work/review.json" <<'PY'
import json, sys
out = json.load(open(sys.argv[1]))
a = out["analysis"]
kinds = {}
for c in a["changes"]:
    k = c["kind"] + ("/" + c["conflictKind"] if "conflictKind" in c else "")
    kinds[k] = kinds.get(k, 0) + 1
print("planned paths:", len(a["plan"]["paths"]), "kinds:", kinds, "ready:", a["ready"])
if out["merged"] is None:
    sys.exit("run_workspace: the review is not ready")
PY
hyperfine --runs "$runs" --warmup "$warmup" -n "review, 3 trees" "$review >/dev/null"
merged=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["merged"])' "$work/review.json")

echo "== apply"
request() {
  python3 - "$@" <<'PY'
import json, sys
o, w, j, b, od, wd, m = sys.argv[1:]
json.dump({"origin": o, "workspace": w, "journal": j, "baseline_digest": b, "origin_digest": od,
           "workspace_digest": wd, "merged_digest": m}, sys.stdout)
PY
}
# Timed on one copy of the origin, traced on another.
cp -a "$work/parent" "$work/parent2"
request "$work/parent/origin" "$work/session" "$work/journal1.json" "$baseline" "$origin" "$session" "$merged" >"$work/request1.json"
request "$work/parent2/origin" "$work/session" "$work/journal2.json" "$baseline" "$origin" "$session" "$merged" >"$work/request2.json"
sync
start=$(date +%s.%N)
"$tool" --store "$store" apply "$work/request1.json" >/dev/null
end=$(date +%s.%N)
echo "apply: $(python3 -c "print(f'{$end - $start:.2f}')") s"
sync
strace -f -y -o "$work/apply.trace" -e trace=fsync,openat "$tool" --store "$store" apply "$work/request2.json" >/dev/null
python3 - "$work/apply.trace" "$work/parent2/origin" "$work/session" <<'PY'
import re, sys
trace, origin, session = sys.argv[1:]
fsyncs = captures = 0
for line in open(trace):
    if re.search(r"\bfsync\(", line):
        fsyncs += 1
    # Each capture opens its root by path, as a directory that is not followed.
    m = re.search(r'openat\(AT_FDCWD(?:<[^>]*>)?, "([^"]*)", ([^)]*)\)', line)
    if m and "O_DIRECTORY" in m.group(2) and "O_NOFOLLOW" in m.group(2) and (
            m.group(1) in (origin, session) or m.group(1).endswith("/replacement")):
        captures += 1
store = sum(1 for line in open(trace) if re.search(r"\bfsync\(", line) and "/store/" in line)
print(f"apply: {captures} captures (root opens of origin, workspace, replacement), "
      f"{fsyncs} fsyncs ({store} in the store, {fsyncs - store} beside the origin)")
PY
