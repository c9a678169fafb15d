#!/usr/bin/env bash
# Installs the Debian packages the build, tests, benchmarks, fuzzers and the project's scripts
# need, on a fresh Debian 12 as much as on a developer's machine (`make compare` installs its
# own peers, restic and borgbackup). Idempotent: apt is only called when something is missing.
set -euo pipefail

packages=(
  # The build: g++ 12, and clang 14 with its sanitizer and fuzzer runtimes; lld, the linker
  # `make` uses; the libraries; GoogleTest and Google Benchmark.
  build-essential cmake ninja-build pkg-config make git
  clang libclang-rt-14-dev lld
  libsodium-dev libssl-dev libargon2-dev librust-blake3-dev
  libexpected-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data
  # Tools the scripts call: clang-format 14 for the format check, GNU time and bc for the
  # restore benchmark; llvm-symbolizer (llvm), which the sanitizers call to name source lines.
  clang-format time bc llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
