#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 in build/fuzz and runs each for
# N seconds (argument, else $FUZZ_SECONDS, else 10). Fails on any crash; the
# crashing input is left in build/fuzz/artifacts/. New inputs go to
# build/fuzz/corpus/<target>/, never into the seed corpora beside this script.
# With FUZZ_BUILD_ONLY=1 it only builds (with FUZZ_BUILD_JOBS jobs, if set).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-10}}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
# Every target is one source named after it (fuzz/<target>.cc).
targets=()
for source in "$root"/fuzz/*_fuzz.cc; do
  name=${source##*/}
  targets+=("${name%.cc}")
done

if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
if ! command -v clang-19 >/dev/null || ! command -v clang++-19 >/dev/null; then
  echo "fuzz: clang-19 not installed; skipping the fuzz targets (scripts/setup installs it)"
  exit 0
fi

# Line tables are all a sanitizer's report needs for its files, lines and
# inlined frames; full debug information made the build a tenth slower.
debug_flags="-O2 -gline-tables-only -DNDEBUG"
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
  -DVERDANOOK_FUZZ=ON -DVERDANOOK_TESTS=OFF -DVERDANOOK_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$debug_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$debug_flags" >/dev/null
cmake --build "$build" ${FUZZ_BUILD_JOBS:+-j "$FUZZ_BUILD_JOBS"} --target "${targets[@]}"
if [[ ${FUZZ_BUILD_ONLY:-} == 1 ]]; then
  echo "fuzz: ${#targets[@]} targets built"
  exit 0
fi

mkdir -p "$build/artifacts"
# One target per core at a time: each is a single process of fixed duration.
parallel=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
declare -A running=()  # pid -> target
failed=()
reap() {  # waits for one running target and records its result
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local t=${running[$pid]}
  unset "running[$pid]"
  if ((status != 0)); then
    failed+=("$t")
    tail -n 40 "$build/$t.log" >&2
  fi
}
for t in "${targets[@]}"; do
  while ((${#running[@]} >= parallel)); do reap; done
  mkdir -p "$build/corpus/$t"
  echo "fuzz: $t for ${seconds}s"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$root/fuzz/corpus/$t" \
    >"$build/$t.log" 2>&1 &
  running[$!]=$t
done
while ((${#running[@]})); do reap; done

if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (logs in $build, inputs in $build/artifacts)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a crash"
