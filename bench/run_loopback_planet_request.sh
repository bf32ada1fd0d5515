#!/usr/bin/env bash
# One whole planet_request through the desktop's loopback test executable
# (curl's HTTP round trip, the command table, the planet bridge starting the
# planet client, its answer judged) against a bare start of the same client
# (`node fake-planet-cli.mjs request < req.json`), which is the floor; the
# target is at most 1.2 times the bare start. A third case, a command that
# starts no client, shows the transport alone. Both paths talk to the same
# fake planet server on 127.0.0.1. Run by hand; not part of ./test.
#
#   bench/run_loopback_planet_request.sh
#
# Environment:
#   RUNS=40 WARMUP=5      hyperfine runs per case
#   LOOPBACK=path         a built verdanook-desktop-loopback (default: build it in $BUILD_DIR)
#   BENCH_TMPDIR=dir      parent of the scratch directory (default $TMPDIR or /tmp)
#   BUILD_DIR=dir         build directory (default build/bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-40}
warmup=${WARMUP:-5}
build=${BUILD_DIR:-$root/build/bench}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_loopback_planet_request cmake ninja hyperfine python3 node curl

bench_scratch
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; rm -rf -- "$work"' EXIT

loopback=${LOOPBACK:-}
if [[ -z $loopback ]]; then
  bench_build verdanook-desktop-loopback
  loopback=$build/desktop/bin/verdanook-desktop-loopback
fi
fake=$root/apps/desktop/ui/test/fake-planet
cli=$fake/fake-planet-cli.mjs

# first_line <file>: the first line once written (60 s at most).
first_line() {
  local i
  for ((i = 0; i < 600; i++)); do
    if [[ $(wc -l <"$1") -ge 1 ]]; then
      head -n 1 "$1"
      return 0
    fi
    sleep 0.1
  done
  echo "run_loopback_planet_request: no address in $1" >&2
  cat "$1" >&2
  return 1
}

node "$fake/fake-planet-server.mjs" >"$work/planet.out" 2>&1 &
pids+=($!)
planet=$(first_line "$work/planet.out")
export FAKE_PLANET_URL=${planet#FAKE_PLANET_URL=}
export VERDANOOK_HOME=$work/home VERDANOOK_NODE=$(command -v node) VERDANOOK_PLANET_CLI=$cli
mkdir -m 700 "$VERDANOOK_HOME"

"$loopback" >"$work/loopback.out" 2>&1 &
pids+=($!)
address=$(first_line "$work/loopback.out")
origin=${address%%/#t=*}
token=${address##*#t=}

request='{"method":"GET","path":"/overview","body":null}'
printf '%s' "$request" >"$work/req.json"
printf '{"cmd":"planet_request","args":{"request":%s}}' "$request" >"$work/invoke.json"
printf '{"cmd":"window_start_dragging"}' >"$work/noop.json"
call="curl -sS --fail -o /dev/null -H 'X-Verdanook-Token: $token' -H 'Origin: $origin' -H 'Content-Type: application/json' $origin/__verdanook/invoke --data-binary"

# Both paths must answer the same before anything is timed.
bare=$(node "$cli" request <"$work/req.json")
through=$(curl -sS --fail -H "X-Verdanook-Token: $token" -H "Origin: $origin" --data-binary @"$work/invoke.json" "$origin/__verdanook/invoke")
python3 - "$bare" "$through" <<'PY'
import json, sys
bare, through = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert bare["ok"] and through["ok"], (bare, through)
assert bare["data"] == through["value"], "the two paths answer differently"
PY

echo "== planet_request GET /overview: bare client start vs. through the loopback executable"
time_cases "$work/times.json" \
  "bare client start||node $cli request < $work/req.json >/dev/null" \
  "loopback planet_request||$call @$work/invoke.json" \
  "loopback command without a client||$call @$work/noop.json"

python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
bare = results["bare client start"]["mean"]
whole = results["loopback planet_request"]["mean"]
noop = results["loopback command without a client"]["mean"]
print(f"bare client start:            {bare * 1000:7.1f} ms")
print(f"through the loopback:         {whole * 1000:7.1f} ms")
print(f"transport alone (curl + HTTP): {noop * 1000:6.1f} ms")
print(f"ratio: {whole / bare:.3f} (target <= 1.2)")
PY
