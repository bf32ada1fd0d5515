# Shared by the whole-program benchmark scripts (sourced, not run).

# time_cases <json> <case>...: one hyperfine run over the cases, each given
# as "name|prepare command|command"; uses $runs and $warmup.
time_cases() {
  local json=$1
  shift
  local args=() c name rest prepare cmd
  for c in "$@"; do
    name=${c%%|*}
    rest=${c#*|}
    prepare=${rest%%|*}
    cmd=${rest#*|}
    args+=(-n "$name" --prepare "$prepare" "$cmd")
  done
  hyperfine --shell=bash --runs "$runs" --warmup "$warmup" --export-json "$json" "${args[@]}"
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

# bench_build <target>: builds one target of the project in $build.
bench_build() {
  echo "== build ($build)"
  cmake -S "$root" -B "$build" -G Ninja -DVERDANOOK_TESTS=OFF -DVERDANOOK_BENCH=OFF >/dev/null
  cmake --build "$build" --target "$1"
}
