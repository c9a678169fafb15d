#!/usr/bin/env bash
# Runs every fuzz target listed in <build-dir>/fuzzers.txt for the given number of seconds,
# FUZZ_JOBS of them at a time (default: one per core), then prints for each target, in the
# order of the list, its final libFuzzer status line or, when it failed, the end of its log.
# Seeds come from a fuzz/corpus/<target>/ folder beside the target's sources when there is one;
# new inputs go to a scratch corpus under the build directory.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

# Fuzzes one target; its log goes to <build>/<target>.log, and its exit status is the fuzzer's.
fuzz_one() {
  local name=$1 exe=$2 srcdir=$3
  local work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  local seeds=()
  [ -d "$srcdir/fuzz/corpus/$name" ] && seeds+=("$srcdir/fuzz/corpus/$name")
  ASAN_OPTIONS=detect_leaks=1 "$exe" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="$build/$name-" "$work" "${seeds[@]}" >"$build/$name.log" 2>&1
}

names=()
running=0
while read -r name exe srcdir; do
  [ -n "$name" ] || continue
  names+=("$name")
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzzing $name for ${seconds}s"
  rm -f "$build/$name.failed"
  (fuzz_one "$name" "$exe" "$srcdir" || touch "$build/$name.failed") &
  running=$((running + 1))
done <"$build/fuzzers.txt"
wait

status=0
for name in "${names[@]}"; do
  if [ -e "$build/$name.failed" ]; then
    echo "fuzz target $name failed:"
    tail -n 60 "$build/$name.log"
    status=1
  else
    # libFuzzer ends its run with "#<runs>", a tab, then "DONE" and its counters.
    printf '%s: ' "$name"
    grep -E '^#[0-9]+[[:space:]]+DONE' "$build/$name.log" | tail -n 1 || echo "(no final status line)"
  fi
done
exit $status
