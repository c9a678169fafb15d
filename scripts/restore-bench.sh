#!/usr/bin/env bash
# Speed and memory of `restore` and `ruleset sign`, each beside its floor in the same run:
#   - restore of one snapshot holding one large file (verify-only and restore-to-staging, whole
#     processes) beside the engine's get + restore alone (norvobackup_cli_floor);
#   - ruleset sign (a whole process) beside one Argon2id derivation alone.
# Rounds are interleaved; the medians are printed. Peak memory is the process's maximum resident
# set (GNU time's %M), also given as a multiple of the file size.
#
# Usage: scripts/restore-bench.sh [MiB (default 256)] [rounds (default 3)]
set -euo pipefail
mib=${1:-256}
rounds=${2:-3}
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target zirirariduvudu norvobackup_cli_floor >/dev/null
program="$build/apps/cli/zirirariduvudu"
floor="$build/apps/cli/norvobackup_cli_floor"

work="$(mktemp -d "${TMPDIR:-/tmp}/norvobackup-restore-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export NORVOBACKUP_RULESET_PASSPHRASE='bench passphrase'

field() { sed -n "s/^$1 *//p" | head -n 1; }
head -c "$((mib << 20))" /dev/urandom >big.bin
master_key="$("$program" init | field '  master key:')"
target="$("$program" target create --name disk --type local-filesystem --path objects |
  sed -n 's/^created target //p')"
job="$("$program" job create --name big --target "$target" --backup-type full \
  --retention-class operational | sed -n 's/^created job //p')"
manifest="$("$program" run --job "$job" --file big.bin | field '  manifest:')"
pubkey="$("$program" ruleset keygen --out key.json | field 'pubkey:')"
"$program" trust add --store trust.json --name bench --pubkey "$pubkey" >/dev/null
cat >allow.json <<JSON
{"ruleset_id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", "product_id": "norvobackup", "version": 1,
 "rules": [{"rule_id": "all", "action": "norvobackup:restore.execute", "effect": "allow"}]}
JSON
"$program" ruleset sign --input allow.json --signing-key key.json --out allow.signed.json >/dev/null

# "seconds peak-KiB" of one whole process.
timed() { /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null && cat time.txt; }
restore() {
  rm -rf out
  timed "$program" restore --manifest "$manifest" --mode "$1" --master-key "$master_key" \
    --policy-ruleset allow.signed.json --trust-store trust.json --out out
}

declare -A times mems
for ((i = 0; i < rounds; i++)); do
  read -r t m < <("$floor" restore .norvobackup/state.json "$manifest" "$master_key")
  times[floor]+="$t "; mems[floor]+="$m "
  read -r t m < <(restore verify-only); times[verify]+="$t "; mems[verify]+="$m "
  read -r t m < <(restore restore-to-staging); times[staging]+="$t "; mems[staging]+="$m "
  cmp big.bin out/big.bin
  read -r t m < <("$floor" argon2id); times[argon2]+="$t "; mems[argon2]+="$m "
  read -r t m < <(timed "$program" ruleset sign --input allow.json --signing-key key.json \
    --out allow.signed.json)
  times[sign]+="$t "; mems[sign]+="$m "
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
row() {
  local t m
  t="$(median <<<"${times[$1]}")"; m="$(median <<<"${mems[$1]}")"
  printf '%-50s %8.3f s  %8.1f MiB  (%.2fx the file)\n' "$2" "$t" "$(bc -l <<<"$m/1024")" \
    "$(bc -l <<<"$m/1024/$mib")"
}
echo "one file of $mib MiB, $rounds interleaved rounds, medians"
row floor "engine get + restore (in process)"
row verify "restore --mode verify-only (whole process)"
row staging "restore --mode restore-to-staging (whole process)"
row argon2 "one Argon2id derivation (in process)"
row sign "ruleset sign (whole process)"
ratio() { bc -l <<<"$(median <<<"${times[$1]}") / $(median <<<"${times[$2]}")"; }
printf 'verify-only / floor: %.3f   restore-to-staging / floor: %.3f   sign / argon2id: %.3f\n' \
  "$(ratio verify floor)" "$(ratio staging floor)" "$(ratio sign argon2)"
