#!/usr/bin/env bash
# Runs every benchmark program listed by the build in <build-dir>/benchmarks.txt.
set -euo pipefail
build=${1:-build-bench}
shift || true
while read -r exe; do
  [ -n "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" "$@"
done < "$build/benchmarks.txt"
