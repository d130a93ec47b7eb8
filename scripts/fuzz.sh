#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target (src/**/*_fuzz.cpp) for a set time,
# one after another on one core, each from a scratch copy of its seed corpus in
# fuzz/corpus/<target>/ (the repository's corpus is never grown by a run).
#
#   scripts/fuzz.sh [--seconds N] [--workdir DIR] [TARGET...]
#
#   --seconds N    time per target (default 60)
#   --workdir DIR  scratch directory (default fuzz/corpus-work, ignored by git); each target's
#                  run lives in DIR/<target>/ (corpus/, fuzz.log and any crash file) and is
#                  wiped at the start of its next run
#   TARGET...      only these targets (default: all)
#
# Prints one line per target: target, seconds, executions, corpus size, and "ok" or the
# file that reproduces the finding (replay it with build-fuzz/fuzz/<target> <file>).
# Exits 1 if any target found a crash, a leak, a time-out or ran out of memory.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=60
workdir="$root/fuzz/corpus-work"
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --workdir) workdir="$(realpath -m "$2")"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --seconds needs a positive number" >&2; exit 2; }

if [[ ${#targets[@]} -eq 0 ]]; then
  while IFS= read -r src; do targets+=("$(basename "$src" .cpp)"); done \
    < <(find "$root/src" -name '*_fuzz.cpp' | sort)
fi

# Longest input per target: a little above the largest real input of its kind, so the fuzzer
# spends its time on structure rather than on length.
max_len() {
  case "$1" in
    base_url_fuzz) echo 512 ;;        # a URL as typed into the configuration
    log_line_fuzz) echo 1024 ;;       # message, three keys and values
    multipart_fuzz) echo 2048 ;;      # a file path and the start of a file
    load_config_fuzz) echo 4096 ;;    # a configuration file
    reader_fuzz|build_json_body_fuzz) echo 16384 ;;  # an alarm document
    *) echo 4096 ;;
  esac
}

cd "$root"
# Configure once only: the version baked into the library follows the git commit, and a fresh
# configure after every commit would rebuild the whole instrumented library.
[[ -f build-fuzz/build.ninja ]] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 --target "${targets[@]}"

mkdir -p "$workdir"
failed=0
for target in "${targets[@]}"; do
  run="$workdir/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  if [[ -d "fuzz/corpus/$target" ]]; then cp -r "fuzz/corpus/$target/." "$run/corpus/"; fi
  args=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 -rss_limit_mb=1024
        -print_final_stats=1 -artifact_prefix="$run/")
  if [[ -f "fuzz/corpus/$target.dict" ]]; then args+=(-dict="fuzz/corpus/$target.dict"); fi
  status=0
  nice -n 10 "build-fuzz/fuzz/$target" "${args[@]}" "$run/corpus" >"$run/fuzz.log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/fuzz.log" | tail -n 1)"
  corpus="$(find "$run/corpus" -type f | wc -l)"
  finding="$(find "$run" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | head -n 1)"
  if [[ -n "$finding" ]]; then
    result="$finding"
    failed=1
  elif [[ $status -ne 0 ]]; then
    result="failed with status $status, see $run/fuzz.log"
    failed=1
  else
    result="ok"
  fi
  printf '%-22s %6s s %12s execs %6s corpus  %s\n' \
    "$target" "$seconds" "${execs:-?}" "$corpus" "$result"
done
exit "$failed"
