#!/usr/bin/env bash
# A planet request's cost through the desktop backend's bridge (execute():
# locate the client, start it, write the request while draining its output,
# judge the answer) against a bare start of the same client reading the
# same request from a file. Target: the bridge at most 1.2x the bare start,
# which is the floor (each request is one interpreter start). Run by hand.
#
#   bench/run_planet.sh
#
# The client is the project's fake planet (apps/desktop/ui/test/fake-planet),
# its server started once on 127.0.0.1 for the whole run.
#
# Environment:
#   RUNS=30 WARMUP=3      runs per command
#   BUILD_DIR=dir         build directory with the benchmarks (default build/default)
#   NODE=node             the interpreter
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-30}
warmup=${WARMUP:-3}
build=${BUILD_DIR:-$root/build/default}
node=${NODE:-node}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_planet cmake python3 "$node"
bench_scratch

bench_build verdanook-planet-request-once
once=$build/bench/verdanook-planet-request-once

fake=$root/apps/desktop/ui/test/fake-planet
"$node" "$fake/fake-planet-server.mjs" >"$work/server.out" 2>"$work/server.err" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf -- "$work"' EXIT
for _ in $(seq 1 100); do
  grep -q '^FAKE_PLANET_URL=' "$work/server.out" && break
  sleep 0.1
done
FAKE_PLANET_URL=$(sed -n 's/^FAKE_PLANET_URL=//p' "$work/server.out")
[[ -n $FAKE_PLANET_URL ]] || { echo "run_planet: the fake planet did not start" >&2; exit 1; }
export FAKE_PLANET_URL
export VERDANOOK_NODE=$node VERDANOOK_PLANET_CLI=$fake/fake-planet-cli.mjs

# The page's most frequent request: the overview, polled every 2 s.
printf '%s' '{"method":"GET","path":"/overview","body":null}' >"$work/req.json"
"$once" "$work/req.json" >/dev/null || { echo "run_planet: the bridge request failed" >&2; exit 1; }

# The two commands alternate run by run, so that load from elsewhere on a
# shared machine falls on both alike; medians and minimums are reported.
python3 - "$runs" "$warmup" "$node" "$fake/fake-planet-cli.mjs" "$once" "$work/req.json" <<'PY'
import statistics, subprocess, sys, time
runs, warmup, node, cli, once, req = int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:]
commands = {
    "bare": ([node, cli, "request"], req),
    "bridge": ([once, req], None),
}
times = {name: [] for name in commands}
for i in range(warmup + runs):
    for name, (argv, stdin_path) in commands.items():
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        start = time.perf_counter()
        done = subprocess.run(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if stdin_path:
            stdin.close()
        if done.returncode != 0:
            sys.exit(f"run_planet: {name} failed with status {done.returncode}")
        if i >= warmup:
            times[name].append(elapsed)
for name, t in times.items():
    print(f"{name:7} median {statistics.median(t) * 1000:7.1f} ms   min {min(t) * 1000:7.1f} ms   ({len(t)} runs)")
median = statistics.median(times["bridge"]) / statistics.median(times["bare"])
floor = min(times["bridge"]) / min(times["bare"])
print(f"bridge / bare: {median:.3f}x by median, {floor:.3f}x by minimum (target <= 1.2x)")
PY
