# Shared by the whole-program benchmark scripts (sourced, not run).

# time_cases <json> <case>...: times the cases, each given as
# "name|prepare command|command", in rounds: every case once a round, one
# after the other (A B A B), so that a machine whose speed drifts under
# load weighs on every case alike; $warmup untimed rounds first, then $runs
# timed ones. Each prepare and command runs in a fresh bash; the median
# time of starting one (`bash -c true`, timed in every round too) is taken
# off every time, as hyperfine does. Prints each case's median with its
# range and writes {"results": [{command, mean, median, min, max, times}]}
# (seconds) to <json>. Self-contained, so a caller can hand it to another
# shell with `declare -f time_cases`.
time_cases() {
  local json=$1
  shift
  local names=() prepares=() commands=() times=() c rest i round t0 t1 shell=""
  for c in "$@"; do
    rest=${c#*|}
    names+=("${c%%|*}")
    prepares+=("${rest%%|*}")
    commands+=("${rest#*|}")
    times+=("")
  done
  for ((round = -warmup; round < runs; round++)); do
    t0=$EPOCHREALTIME
    bash -c true
    t1=$EPOCHREALTIME
    if ((round >= 0)); then shell+=" $t0:$t1"; fi
    for i in "${!names[@]}"; do
      bash -c "${prepares[$i]}" || { echo "time_cases: the preparation of '${names[$i]}' failed" >&2; return 1; }
      t0=$EPOCHREALTIME
      bash -c "${commands[$i]}" || { echo "time_cases: '${names[$i]}' failed" >&2; return 1; }
      t1=$EPOCHREALTIME
      if ((round >= 0)); then times[i]+=" $t0:$t1"; fi
    done
  done
  # "t0:t1" pairs (the locale's decimal mark) to sorted seconds, less $2.
  _seconds() {
    tr ' ' '\n' <<<"$1" | awk -F: -v less="${2:-0}" 'NF == 2 { gsub(",", "."); t = $2 - $1 - less; printf "%.6f\n", (t > 0 ? t : 0) }' |
      sort -g
  }
  local start out="" stats
  start=$(_seconds "$shell" | awk '{ t[NR] = $1 } END { print NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }')
  printf '  (a shell start, %.1f ms, taken off every time)\n' "$(awk -v s="$start" 'BEGIN { print s * 1000 }')" >&2
  for i in "${!names[@]}"; do
    stats=$(_seconds "${times[$i]}" "$start" | case_name=${names[$i]} awk '
      { t[NR] = $1; sum += $1; list = list (NR > 1 ? "," : "") $1 }
      END {
        name = ENVIRON["case_name"]
        median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
        printf "  %-44s %8.3f s (%.3f-%.3f), %d runs\n", name, median, t[1], t[NR], NR > "/dev/stderr"
        gsub(/\\/, "\\\\", name)
        gsub(/"/, "\\\"", name)
        printf "{\"command\":\"%s\",\"mean\":%.6f,\"median\":%.6f,\"min\":%.6f,\"max\":%.6f,\"times\":[%s]}",
          name, sum / NR, median, t[1], t[NR], list
      }')
    out+=${out:+,}$stats
  done
  unset -f _seconds
  printf '{"results":[%s]}\n' "$out" >"$json"
}

# bench_require <script name> <tool>...: stops with one line when a tool is missing.
bench_require() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
  done
}

# bench_scratch: $work becomes a fresh scratch directory, removed on exit.
bench_scratch() {
  work=""
  trap 'if [[ -n $work ]]; then rm -rf -- "$work"; fi' EXIT
  trap 'exit 130' INT TERM
  work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/verdanook-bench.XXXXXX")
}

# bench_build <target>...: builds the targets in $build (BUILD_DIR, by
# default build/default, the tree ./test and ./run build), configuring it
# first when it is new; the build's progress and errors are shown.
bench_build() {
  echo "== build ($build)"
  if [[ ! -f $build/CMakeCache.txt ]]; then
    if [[ $build -ef $root/build/default || $build == "$root/build/default" ]]; then
      (cd "$root" && cmake --preset default >/dev/null)
    else
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
  fi
  cmake --build "$build" --target "$@"
}
