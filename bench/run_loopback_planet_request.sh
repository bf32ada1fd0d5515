#!/usr/bin/env bash
# One whole planet_request through the desktop's loopback test executable
# (the HTTP round trip on a kept-alive connection, the command table, the
# planet bridge starting the planet client, its answer judged) against a bare start of the same client
# (`node fake-planet-cli.mjs request < req.json`), which is the floor; the
# target is at most 1.2 times the bare start. A third case, a command that
# starts no client, shows the transport alone. Both paths talk to the same
# fake planet server on 127.0.0.1. Run by hand; not part of ./test.
#
#   bench/run_loopback_planet_request.sh
#
# Environment:
#   RUNS=40 WARMUP=5      runs per case
#   LOOPBACK=path         a built verdanook-desktop-loopback (default: build it in $BUILD_DIR)
#   BENCH_TMPDIR=dir      parent of the scratch directory (default $TMPDIR or /tmp)
#   BUILD_DIR=dir         build directory (default build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-40}
warmup=${WARMUP:-5}
build=${BUILD_DIR:-$root/build/default}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_loopback_planet_request cmake ninja python3 node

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

printf '%s' '{"method":"GET","path":"/overview","body":null}' >"$work/req.json"
echo "== planet_request GET /overview: bare client start vs. through the loopback executable"
# The page's side is one kept-alive HTTP connection, as a browser's; so is
# the client here, so that no client program start is counted. The cases
# alternate run by run, so that load from elsewhere on a shared machine falls
# on all alike; medians and minimums are reported.
python3 - "$runs" "$warmup" "$cli" "$work/req.json" "$origin" "$token" <<'PY'
import http.client, json, statistics, subprocess, sys, time
runs, warmup, cli, req, origin, token = int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:]
request = json.load(open(req))
host, port = origin.removeprefix("http://").split(":")
connection = http.client.HTTPConnection(host, int(port))
headers = {"X-Verdanook-Token": token, "Origin": origin, "Content-Type": "application/json"}

def invoke(message):
    connection.request("POST", "/__verdanook/invoke", json.dumps(message), headers)
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        sys.exit(f"run_loopback_planet_request: the loopback answered {response.status}: {body!r}")
    return json.loads(body)

def bare():
    with open(req, "rb") as stdin:
        done = subprocess.run(["node", cli, "request"], stdin=stdin, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"run_loopback_planet_request: the bare client failed with status {done.returncode}")
    return json.loads(done.stdout)

# Both paths must answer the same before anything is timed.
plain, through = bare(), invoke({"cmd": "planet_request", "args": {"request": request}})
if not (plain["ok"] and through["ok"] and plain["data"] == through["value"]):
    sys.exit(f"run_loopback_planet_request: the two paths answer differently: {plain} {through}")

cases = {
    "bare client start": bare,
    "through the loopback": lambda: invoke({"cmd": "planet_request", "args": {"request": request}}),
    "transport alone": lambda: invoke({"cmd": "window_start_dragging"}),
}
times = {name: [] for name in cases}
for i in range(warmup + runs):
    for name, run in cases.items():
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        if i >= warmup:
            times[name].append(elapsed)
for name, t in times.items():
    print(f"{name:21} median {statistics.median(t) * 1000:7.2f} ms   min {min(t) * 1000:7.2f} ms   ({len(t)} runs)")
bare_t, whole = times["bare client start"], times["through the loopback"]
print(f"loopback / bare: {statistics.median(whole) / statistics.median(bare_t):.3f}x by median, "
      f"{min(whole) / min(bare_t):.3f}x by minimum (target <= 1.2x)")
PY
