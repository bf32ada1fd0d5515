#!/usr/bin/env bash
# pack and unpack of verdanook-workspace timed side by side with tar and git
# on one generated tree: pack against `tar --format=gnu -cf -` of the tree
# and `git archive`; unpack (import + durable restore) against `tar -x`
# followed by a sync of every entry, and both under eatmydata. Run by hand;
# not part of ./test.
#
#   bench/run_archive.sh [TREE_DIR]
#
# Environment: RUNS=5 WARMUP=1 SCALE=1 SEED=1 BENCH_TMPDIR=dir BUILD_DIR=dir,
# as for bench/run_core.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
warmup=${WARMUP:-1}
build=${BUILD_DIR:-$root/build/default}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_archive cmake ninja git tar eatmydata python3

bench_scratch

bench_build verdanook-workspace
tool=$build/workspace/verdanook-workspace

echo "== tree"
gen=(python3 "$root/bench/gen_tree.py" --seed "${SEED:-1}" --scale "${SCALE:-1}")
if (($#)); then
  tree=$1
  [[ -e $tree ]] || "${gen[@]}" "$tree"
else
  tree=$work/tree
  "${gen[@]}" "$tree"
fi
tree=$(cd "$tree" && pwd)
echo "files: $(find "$tree" -type f | wc -l), links: $(find "$tree" -type l | wc -l)," \
  "$(du -sh --apparent-size "$tree" | cut -f1)"
echo "scratch: $work ($(stat -f -c %T "$work"))"

echo "== one-time set-up: a store holding the tree, its archive, a tar of it, a git commit"
digest=$("$tool" --store "$work/store-warm" capture "$tree" | python3 -c 'import json, sys; print(json.load(sys.stdin)["digest"])')
"$tool" --store "$work/store-warm" pack "$digest" >"$work/tree.vtar"
tar -cf "$work/tree.tar" -C "$tree" .
git init -q "$work/git"
git -C "$work/git" --work-tree="$tree" add -A
git -C "$work/git" --work-tree="$tree" -c user.name=bench -c user.email=bench@localhost commit -q -m tree
echo "archive: $(du -h --apparent-size "$work/tree.vtar" | cut -f1), tar: $(du -h --apparent-size "$work/tree.tar" | cut -f1)"

q() { printf '%q' "$1"; }
X=$(q "$tool")
T=$(q "$tree")
W=$(q "$work")
fresh_unpack="rm -rf $W/store $W/dst && sync"
fresh_dst="rm -rf $W/dst && mkdir $W/dst && sync"

# Output goes through cat: GNU tar skips reading files when it writes to /dev/null.
pack_cases=(
  "pack|sync|$X --store $W/store-warm pack $digest | cat >/dev/null"
  "tar --format=gnu -cf -|sync|tar --format=gnu -cf - -C $T . | cat >/dev/null"
  "git archive|sync|git -C $W/git archive --format=tar HEAD | cat >/dev/null"
)
unpack_cases=(
  "unpack|$fresh_unpack|$X --store $W/store unpack $W/dst <$W/tree.vtar >/dev/null"
  "tar -x + sync of every entry|$fresh_dst|tar -xf $W/tree.tar -C $W/dst && find $W/dst -print0 | xargs -0 sync"
  "eatmydata unpack|$fresh_unpack|eatmydata $X --store $W/store unpack $W/dst <$W/tree.vtar >/dev/null"
  "eatmydata tar -x|$fresh_dst|eatmydata tar -xf $W/tree.tar -C $W/dst"
)


echo "== pack"
time_cases "$work/pack.json" "${pack_cases[@]}"
echo "== unpack"
time_cases "$work/unpack.json" "${unpack_cases[@]}"

echo "== ratios (mean times)"
python3 - "$work/pack.json" "$work/unpack.json" <<'PY'
import json
import sys

pack, unpack = ({r["command"]: r["mean"] for r in json.load(open(p))["results"]} for p in sys.argv[1:3])
rows = [
    ("pack / tar -cf", pack["pack"], pack["tar --format=gnu -cf -"]),
    ("pack / git archive", pack["pack"], pack["git archive"]),
    ("unpack / durable tar -x", unpack["unpack"], unpack["tar -x + sync of every entry"]),
    ("non-durable unpack / tar -x", unpack["eatmydata unpack"], unpack["eatmydata tar -x"]),
]
for label, num, den in rows:
    print(f"  {label:<30} {num / den:6.2f}  ({num:7.3f} s / {den:7.3f} s)")
PY
