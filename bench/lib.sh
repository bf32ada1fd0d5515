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
