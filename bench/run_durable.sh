#!/usr/bin/env bash
# The workspace tool's durable paths and their peers, each pair timed in
# alternating rounds (A B A B: time_cases in bench/lib.sh) so that both
# sides share the machine's state, pinned to a few cores, reported as
# medians with their spread, then the fsync count of each command traced
# once. What each side does:
#   capture into a fresh store: hash, store and     git add -A + write-tree into a new
#     sync every file, write the snapshot             repository, loose objects and index
#                                                     fsynced
#   re-capture into the warm store: hash every      the same git re-add with its objects
#     file again, find every object stored            present: with the index removed (it
#                                                     hashes every file again: like for like),
#                                                     and with its index (it only stats the
#                                                     files: git's ordinary re-add)
#   unpack: check and store every object, restore   tar -x + sync of every entry
#     the tree with every file synced
#   apply of the whole tree: capture origin and     tar -x + sync of every entry
#     workspace, restore and verify the merged
#     tree, journal, swap
#   restore under eatmydata                         tar -x under eatmydata
#   pack: read and re-hash every object, write tar  tar --format=gnu -cf -
#   review of three trees: plan, merge, and the     git merge-tree --write-tree plus both
#     whole origin, session and merged texts of       sides' git diff from the merge base
#     every change (1,100 at scale 1)                 (patches of the same changes)
# Run by hand; not part of ./test.
#
#   bench/run_durable.sh
#
# Environment:
#   RUNS=5 WARMUP=1       timed and untimed rounds
#   SCALE=1 SEED=1        tree shape (bench/gen_tree.py)
#   CPUS=0-3              cores every command is pinned to (taskset -c)
#   BEFORE=tool           another verdanook-workspace (say, built from main)
#                         timed beside this one in every pair
#   PAIRS=review,pack     only these pairs, by commas or spaces (default: all
#                         of capture, recapture, unpack, apply, restore, pack,
#                         review)
#   BENCH_TMPDIR=dir      parent of the scratch directory
#   BUILD_DIR=dir         build directory (default build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
warmup=${WARMUP:-1}
scale=${SCALE:-1}
cpus=${CPUS:-0-3}
build=${BUILD_DIR:-$root/build/default}
pairs=${PAIRS:-capture,recapture,unpack,apply,restore,pack,review}
pairs=${pairs// /,}  # commas or spaces
wanted() { [[ ,$pairs, == *,$1,* ]]; }

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_durable cmake ninja git tar eatmydata python3 strace taskset

bench_scratch

bench_build verdanook-workspace
tool=$build/workspace/verdanook-workspace
tools=("$tool")
labels=("")
if [[ -n ${BEFORE:-} ]]; then
  tools+=("$(cd "$(dirname "$BEFORE")" && pwd)/$(basename "$BEFORE")")
  labels+=(" (before)")
fi

echo "== trees (scale $scale)"
gen=(python3 "$root/bench/gen_tree.py" --seed "${SEED:-1}" --scale "$scale")
"${gen[@]}" "$work/tree" >/dev/null
cp -a "$work/tree" "$work/origin"
cp -a "$work/tree" "$work/session"
python3 "$root/bench/edit_trees.py" "$work/origin" "$work/session" "$scale"
T=$work/tree
echo "files: $(find "$T" -type f | wc -l), directories: $(find "$T" -mindepth 1 -type d | wc -l)," \
  "links: $(find "$T" -type l | wc -l), $(du -sh --apparent-size "$T" | cut -f1)"
echo "scratch: $work ($(stat -f -c %T "$work")), pinned to cores $cpus"

digest() { python3 -c 'import json,sys; print(json.load(sys.stdin)["digest"])'; }
W=$work
S=$W/store-warm
mkdir -p "$W/empty"
tree_digest=$("$tool" --store "$S" capture "$T" | digest)
empty_digest=$("$tool" --store "$S" capture "$W/empty" | digest)
origin_digest=$("$tool" --store "$S" capture "$W/origin" | digest)
session_digest=$("$tool" --store "$S" capture "$W/session" | digest)
"$tool" --store "$S" pack "$tree_digest" >"$W/tree.vtar"
tar -cf "$W/tree.tar" -C "$T" .
# Apply of the whole tree: an empty origin, reviewed against an empty
# baseline, takes the tree from the session workspace.
python3 - "$W" "$empty_digest" "$tree_digest" <<'PY'
import json, sys
w, empty, tree = sys.argv[1:]
json.dump({"origin": f"{w}/apply/origin", "workspace": f"{w}/tree", "journal": f"{w}/journal.json",
           "baseline_digest": empty, "origin_digest": empty, "workspace_digest": tree,
           "merged_digest": tree}, open(f"{w}/request.json", "w"))
PY
# git: the three trees as commits of one sha256 repository.
G=$W/git
git init -q --object-format=sha256 "$G"
commit() {
  git -C "$G" --work-tree="$1" add -A
  git -C "$G" --work-tree="$1" -c user.name=bench -c user.email=bench@localhost commit -q -m "$2"
}
commit "$T" baseline
git -C "$G" branch -q origin && git -C "$G" branch -q session
git -C "$G" symbolic-ref HEAD refs/heads/origin && commit "$W/origin" origin
git -C "$G" symbolic-ref HEAD refs/heads/session && commit "$W/session" session
base=$(git -C "$G" merge-base origin session)
# git's warm side of re-capture: the tree's objects already in a repository.
GW=$W/gw
git init -q --object-format=sha256 "$GW"
git --git-dir="$GW/.git" --work-tree="$T" add -A

settle=sync
fresh_store="rm -rf $W/store && $settle"
fresh_git="rm -rf $W/g && git init -q --object-format=sha256 $W/g && $settle"
fresh_dst="rm -rf $W/store $W/dst && $settle"
fresh_empty_dst="rm -rf $W/dst && mkdir $W/dst && $settle"
fresh_apply="rm -rf $W/apply $W/journal.json && mkdir -p $W/apply/origin && $settle"
g="git --git-dir=$W/g/.git --work-tree=$T"
durable="-c core.fsync=loose-object,index -c core.fsyncMethod=fsync"
git_durable="$g $durable add -A && $g $durable write-tree >/dev/null"
gw="git --git-dir=$GW/.git --work-tree=$T"
git_readd="$gw $durable add -A && $gw $durable write-tree >/dev/null"
no_index="rm -f $GW/.git/index && $settle"
# merge-tree's status is 1 when the trees conflict; git diff to a pipe, so
# that it writes its patch as it would for a reader.
git_review="{ git -C $G merge-tree --write-tree origin session >/dev/null || [ \$? -eq 1 ]; }"
git_review+=" && git -C $G diff --no-renames $base origin | cat >/dev/null"
git_review+=" && git -C $G diff --no-renames $base session | cat >/dev/null"
durable_tar="tar -xf $W/tree.tar -C $W/dst && find $W/dst -print0 | xargs -0 sync"

# ours <name> <prepare> <command with @ for the tool>: one case per tool.
ours() {
  local i
  for i in "${!tools[@]}"; do
    printf '%s|%s|%s\n' "$1${labels[$i]}" "$2" "${3//@/${tools[$i]}}"
  done
}

# pair <key> <peer cases and our cases...>: timed in alternating rounds.
pair() {
  local key=$1
  shift
  wanted "$key" || return 0
  echo "== $key"
  local cases=()
  mapfile -t cases < <(printf '%s\n' "$@")
  taskset -c "$cpus" bash -c "$(declare -f time_cases); runs=$runs warmup=$warmup time_cases \"\$@\"" _ \
    "$W/$key.json" "${cases[@]}"
}

pair capture "git add -A + write-tree, fsync|$fresh_git|$git_durable" \
  "$(ours 'capture, fresh store' "$fresh_store" "@ --store $W/store capture $T >/dev/null")"
pair recapture "git re-add, objects present, no index|$no_index|$git_readd" \
  "git re-add with its index|$settle|$git_readd" \
  "$(ours 're-capture' "$settle" "@ --store $S capture $T >/dev/null")"
pair unpack "tar -x + sync of every entry|$fresh_empty_dst|$durable_tar" \
  "$(ours unpack "$fresh_dst" "@ --store $W/store unpack $W/dst <$W/tree.vtar >/dev/null")"
pair apply "tar -x + sync of every entry|$fresh_empty_dst|$durable_tar" \
  "$(ours apply "$fresh_apply" "@ --store $S apply $W/request.json >/dev/null")"
pair restore "eatmydata tar -x|$fresh_empty_dst|eatmydata tar -xf $W/tree.tar -C $W/dst" \
  "$(ours 'eatmydata restore' "rm -rf $W/dst && $settle" "eatmydata @ --store $S restore $tree_digest $W/dst")"
# Output goes through cat: GNU tar skips reading files when it writes to /dev/null.
pair pack "tar --format=gnu -cf -|$settle|tar --format=gnu -cf - -C $T . | cat >/dev/null" \
  "$(ours pack "$settle" "@ --store $S pack $tree_digest | cat >/dev/null")"
pair review "git merge-tree + both git diffs|$settle|$git_review" \
  "$(ours review "$settle" "@ --store $S review $tree_digest $origin_digest $session_digest >/dev/null")"

echo "== fsync and fdatasync calls (strace -c -f, one run each)"
count_syncs() {
  local name=$1 prepare=$2 command=$3
  bash -c "$prepare"
  strace -f -c -o "$W/strace.txt" -e trace=fsync,fdatasync bash -c "$command" >/dev/null 2>&1 || true
  local n
  n=$(awk '$NF=="total"{print $(NF-1)}' "$W/strace.txt")
  printf '  %-40s %s\n' "$name" "${n:-0}"
}
for i in "${!tools[@]}"; do
  t=${tools[$i]}
  l=${labels[$i]}
  if wanted capture; then
    count_syncs "capture, fresh store$l" "$fresh_store" "$t --store $W/store capture $T"
  fi
  if wanted recapture; then count_syncs "re-capture$l" true "$t --store $S capture $T"; fi
  if wanted unpack; then count_syncs "unpack$l" "$fresh_dst" "$t --store $W/store unpack $W/dst <$W/tree.vtar"; fi
  if wanted apply; then count_syncs "apply$l" "$fresh_apply" "$t --store $S apply $W/request.json"; fi
  if wanted pack; then count_syncs "pack$l" true "$t --store $S pack $tree_digest"; fi
  if wanted review; then count_syncs "review$l" true "$t --store $S review $tree_digest $origin_digest $session_digest"; fi
done
if wanted capture; then count_syncs "git add -A + write-tree, fsync" "$fresh_git" "$git_durable"; fi
if wanted recapture; then
  count_syncs "git re-add, objects present, no index" "$no_index" "$git_readd"
  count_syncs "git re-add with its index" true "$git_readd"
fi
if wanted unpack || wanted apply; then count_syncs "tar -x + sync of every entry" "$fresh_empty_dst" "$durable_tar"; fi

echo "== medians (min-max) and ratios to each peer, with the targets (none: a peer shown for scale)"
python3 - "$W" "${labels[@]}" <<'PY'
import json, os, sys
w, labels = sys.argv[1], sys.argv[2:]
rows = [
    ("capture", "capture, fresh store", "git add -A + write-tree, fsync", 0.6),
    ("recapture", "re-capture", "git re-add, objects present, no index", 1.0),
    ("recapture", "re-capture", "git re-add with its index", None),
    ("unpack", "unpack", "tar -x + sync of every entry", 1.5),
    ("apply", "apply", "tar -x + sync of every entry", 1.5),
    ("restore", "eatmydata restore", "eatmydata tar -x", 1.2),
    ("pack", "pack", "tar --format=gnu -cf -", 1.2),
    ("review", "review", "git merge-tree + both git diffs", 1.5),
]
def fmt(r):
    return f"{r['median']:7.3f} s ({r['min']:.3f}-{r['max']:.3f})"
for key, ours, peer, target in rows:
    if not os.path.exists(f"{w}/{key}.json"):
        continue
    results = {r["command"]: r for r in json.load(open(f"{w}/{key}.json"))["results"]}
    p = results[peer]
    for label in labels:
        o = results[ours + label]
        ratio = o["median"] / p["median"]
        verdict = "no target" if target is None else f"target <= {target}: " + ("met" if ratio <= target else "MISSED")
        print(f"  {ours + label:<30} {fmt(o)}  {peer:<38} {fmt(p)}  ratio {ratio:5.2f}  {verdict}")
PY
