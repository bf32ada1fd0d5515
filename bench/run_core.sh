#!/usr/bin/env bash
# Capture and restore timed side by side with git, tar and cp on one
# generated tree, in both regimes (durable, and everything under eatmydata),
# followed by the ratios and their targets. Run by hand; takes several
# minutes at full scale and is not part of ./test.
#
#   bench/run_core.sh [TREE_DIR]
#
# TREE_DIR is generated when absent and kept for later runs, and used as it
# is when it exists. Without it the tree is generated in the scratch
# directory and removed with it.
#
# Environment:
#   RUNS=5 WARMUP=1       timed and untimed rounds (bench/lib.sh time_cases)
#   SCALE=1 SEED=1        tree shape (bench/gen_tree.py --scale/--seed)
#   COLD=1                drop the page cache before every run (root only)
#   BENCH_TMPDIR=dir      parent of the scratch directory (default $TMPDIR or
#                         /tmp); keep it on the tree's file system
#   BUILD_DIR=dir         build directory (default build/default)
#   STRICT=1              exit 1 when a durable target is missed
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
warmup=${WARMUP:-1}
build=${BUILD_DIR:-$root/build/default}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_core cmake ninja git tar eatmydata python3
if [[ ${COLD:-0} == 1 && $(id -u) != 0 ]]; then
  echo "run_core: COLD=1 needs root (it writes /proc/sys/vm/drop_caches)" >&2
  exit 1
fi

bench_scratch

bench_build verdanook-core-demo
demo=$build/tools/verdanook-core-demo

echo "== tree"
gen=(python3 "$root/bench/gen_tree.py" --seed "${SEED:-1}" --scale "${SCALE:-1}")
if (($#)); then
  tree=$1
  if [[ -e $tree ]]; then
    [[ -d $tree ]] || { echo "run_core: $tree is not a directory" >&2; exit 1; }
    echo "using the existing tree $tree"
  else
    "${gen[@]}" "$tree"
  fi
else
  tree=$work/tree
  "${gen[@]}" "$tree"
fi
tree=$(cd "$tree" && pwd)
echo "files: $(find "$tree" -type f | wc -l), directories: $(find "$tree" -mindepth 1 -type d | wc -l)," \
  "links: $(find "$tree" -type l | wc -l), $(du -sh --apparent-size "$tree" | cut -f1)"
echo "scratch: $work ($(stat -f -c %T "$work"))"

echo "== one-time set-up: a store holding the tree, a tar of it"
digest=$("$demo" capture "$work/store-warm" "$tree")
"$demo" verify "$work/store-warm" "$digest"
"$demo" restore "$work/store-warm" "$digest" "$work/check"
diff -r --no-dereference "$tree" "$work/check" >/dev/null ||
  { echo "run_core: the restored tree differs from the source" >&2; exit 1; }
rm -rf -- "$work/check"
tar -cf "$work/tree.tar" -C "$tree" .
# git's side of re-capture: a repository that already holds the tree's objects.
git init -q --object-format=sha256 "$work/git-warm"
git --git-dir="$work/git-warm/.git" --work-tree="$tree" add -A

q() { printf '%q' "$1"; }
D=$(q "$demo")
T=$(q "$tree")
W=$(q "$work")

# Every preparation ends by flushing: dirty pages left by the previous run
# would otherwise be written back inside the next one's fsyncs.
if [[ ${COLD:-0} == 1 ]]; then
  settle="sync && echo 3 > /proc/sys/vm/drop_caches"
else
  settle="sync"
fi
fresh_store="rm -rf $W/store && $settle"
fresh_git="rm -rf $W/git && git init -q --object-format=sha256 $W/git && $settle"
fresh_dst="rm -rf $W/dst && $settle"
fresh_empty_dst="rm -rf $W/dst && mkdir $W/dst && $settle"

g="git --git-dir=$W/git/.git --work-tree=$T"
durable="-c core.fsync=loose-object,index -c core.fsyncMethod=fsync"
git_durable="$g $durable add -A && $g $durable write-tree >/dev/null"
git_fast="eatmydata $g -c core.looseCompression=0 add -A && eatmydata $g write-tree >/dev/null"
gw="git --git-dir=$W/git-warm/.git --work-tree=$T"
git_readd="$gw $durable add -A && $gw $durable write-tree >/dev/null"

# name|prepare|command, timed together so they share one cache state.
capture_cases=(
  "capture, fresh store|$fresh_store|$D capture $W/store $T >/dev/null"
  "re-capture, same store|$settle|$D capture $W/store-warm $T >/dev/null"
  "git add -A + write-tree, fsync|$fresh_git|$git_durable"
  "git re-add, objects present, no index|rm -f $W/git-warm/.git/index && $settle|$git_readd"
  "git re-add with its index|$settle|$git_readd"
  "eatmydata capture, fresh store|$fresh_store|eatmydata $D capture $W/store $T >/dev/null"
  "eatmydata re-capture, same store|$settle|eatmydata $D capture $W/store-warm $T >/dev/null"
  "eatmydata git add -A + write-tree, looseCompression=0|$fresh_git|$git_fast"
)
restore_cases=(
  "restore|$fresh_dst|$D restore $W/store-warm $digest $W/dst"
  "tar -x + sync of every entry|$fresh_empty_dst|tar -xf $W/tree.tar -C $W/dst && find $W/dst -print0 | xargs -0 sync"
  "cp -a + sync -f|$fresh_dst|cp -a $T $W/dst && sync -f $W/dst"
  "eatmydata restore|$fresh_dst|eatmydata $D restore $W/store-warm $digest $W/dst"
  "eatmydata tar -x|$fresh_empty_dst|eatmydata tar -xf $W/tree.tar -C $W/dst"
  "eatmydata cp -a|$fresh_dst|eatmydata cp -a $T $W/dst"
)


echo "== capture"
time_cases "$work/capture.json" "${capture_cases[@]}"
echo "== restore"
time_cases "$work/restore.json" "${restore_cases[@]}"

echo "== ratios (mean times)"
python3 - "$work/capture.json" "$work/restore.json" "${STRICT:-0}" <<'EOF'
import json
import sys

capture, restore = (json.load(open(p))["results"] for p in sys.argv[1:3])
strict = sys.argv[3] == "1"
cap = {r["command"]: r["mean"] for r in capture}
res = {r["command"]: r["mean"] for r in restore}

rows = [
    # label, numerator, denominator, target (None: for information)
    ("fresh capture / git durable", cap["capture, fresh store"], cap["git add -A + write-tree, fsync"], 1.5),
    # Like for like: git hashes every file again too, its objects present.
    ("re-capture / git re-add, no index", cap["re-capture, same store"],
     cap["git re-add, objects present, no index"], 1.0),
    # git's ordinary re-add only stats the files its index knows.
    ("re-capture / git re-add with index", cap["re-capture, same store"], cap["git re-add with its index"], None),
    ("restore / durable tar -x", res["restore"], res["tar -x + sync of every entry"], 1.3),
    ("restore / cp -a + sync -f", res["restore"], res["cp -a + sync -f"], None),
    ("non-durable fresh capture / git", cap["eatmydata capture, fresh store"],
     cap["eatmydata git add -A + write-tree, looseCompression=0"], None),
    ("non-durable re-capture / git", cap["eatmydata re-capture, same store"],
     cap["eatmydata git add -A + write-tree, looseCompression=0"], None),
    ("non-durable restore / tar -x", res["eatmydata restore"], res["eatmydata tar -x"], None),
    ("non-durable restore / cp -a", res["eatmydata restore"], res["eatmydata cp -a"], None),
]
missed = 0
for label, num, den, target in rows:
    ratio = num / den
    if target is None:
        verdict = ""
    elif ratio <= target:
        verdict = f"target <= {target}: met"
    else:
        verdict = f"target <= {target}: MISSED"
        missed += 1
    print(f"  {label:<34} {ratio:6.2f}  ({num:7.2f} s / {den:7.2f} s)  {verdict}")
print(f"  {missed} of 3 targets missed" if missed else "  all 3 targets met")
sys.exit(1 if strict and missed else 0)
EOF
