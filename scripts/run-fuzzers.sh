#!/usr/bin/env bash
# Runs every fuzz target listed in <build-dir>/fuzzers.txt for the given number of seconds.
# Seeds come from a corpus/<target>/ folder beside the target's sources when there is one;
# new inputs go to a scratch corpus under the build directory.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
status=0
while read -r name exe srcdir; do
  [ -n "$name" ] || continue
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "$srcdir/fuzz/corpus/$name" ] && seeds+=("$srcdir/fuzz/corpus/$name")
  echo "== fuzzing $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$exe" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$build/$name-" "$work" "${seeds[@]}" >"$build/$name.log" 2>&1; then
    echo "fuzz target $name failed:"
    tail -n 60 "$build/$name.log"
    status=1
  else
    grep -E '^#[0-9]+ *DONE' "$build/$name.log" | tail -n 1 || true
  fi
done < "$build/fuzzers.txt"
exit $status
