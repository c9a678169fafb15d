#!/usr/bin/env bash
# Two builds of the program timed against each other on verify and restore, as whole processes in
# interleaved pairs: a change's cost on the roads it does not aim at, measured against the build
# before it. Builds nothing: give it two built programs (build the other commit in a worktree of
# its own, `git worktree add ../before COMMIT`, in Release).
#
#   scripts/paired-bench.sh NEW_PROGRAM OLD_PROGRAM [PAIRS (default 11)]
#
# The roads, each a snapshot of random files backed up once (by NEW_PROGRAM, into one control
# plane that both programs read): `verify` of the snapshot, and `restore --mode
# restore-to-staging` of it into an empty directory (removed between runs, untimed):
#   mid      400 objects of 512 KiB
#   small    2,000 objects of 64 KiB
#   five     20 objects of 5 MiB
#   big      one object of 256 MiB
#   tiny     1,000 objects of 4 KiB
# In each pair both programs run once, in an order that alternates from pair to pair. It prints,
# for each road, the median wall time of each program with its range, the median of the pairs'
# ratios NEW/OLD with their range, the same median ratio of the processor time each took (user
# and system: less moved than wall time by other work on the core), and the median system time of
# each (the cost of faulting in fresh memory shows there). Wall time is bash's EPOCHREALTIME
# around the process, processor time GNU time's %U and %S.
#
# Pin it to one core that nothing else uses, as `taskset -c 3 scripts/paired-bench.sh ...`: every
# process it starts stays there. Settings (environment): ROADS (the roads timed, any of "mid
# small five big tiny"; default all), BENCH_TMP (where the data, objects and restored files go;
# default TMPDIR or /var/tmp, which should be a real disk), KEEP=1 (keep that directory),
# NEW_GROUP_MIB and OLD_GROUP_MIB (run that program in a memory control group of its own with a
# limit of so many MiB, made for the run and removed after it; needs root and a v1 memory
# hierarchy, or a v2 one that hands the memory controller to this shell's group and its
# siblings). The same program given twice, one of them in a group, times what a limit costs:
# `NEW_GROUP_MIB=1024 scripts/paired-bench.sh P P`.
set -euo pipefail

die() {
  printf 'paired-bench: %s\n' "$*" >&2
  exit 1
}
say() { printf '== %s\n' "$*" >&2; }

(($# >= 2 && $# <= 3)) || die "usage: $0 NEW_PROGRAM OLD_PROGRAM [PAIRS]"
new=$(realpath "$1")
old=$(realpath "$2")
pairs=${3:-11}
[ -x "$new" ] || die "$1 is not a program"
[ -x "$old" ] || die "$2 is not a program"
[ -x /usr/bin/time ] || die "needs GNU time (/usr/bin/time; Debian package time)"
read -r -a roads <<<"${ROADS:-mid small five big tiny}"
for road in "${roads[@]}"; do
  case $road in
    mid | small | five | big | tiny) ;;
    *) die "ROADS: no road $road (mid, small, five, big, tiny)" ;;
  esac
done

# Makes a memory control group limited to $1 MiB, named $2; its directory.
make_group() {
  local own parent dir
  own=$(sed -n 's/^[0-9]*:\([^:]*,\)\{0,1\}memory\(,[^:]*\)\{0,1\}:\(.*\)$/\3/p' /proc/self/cgroup)
  if [ -n "$own" ] && [ -d /sys/fs/cgroup/memory ]; then
    dir=/sys/fs/cgroup/memory${own%/}/$2
    mkdir "$dir" && echo $(($1 << 20)) >"$dir/memory.limit_in_bytes" || die "cannot make $dir"
  else
    own=$(sed -n 's/^0:://p' /proc/self/cgroup)
    parent=$(dirname "/sys/fs/cgroup$own")
    grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null ||
      die "no memory control group can be made here"
    dir=$parent/$2
    mkdir "$dir" && echo $(($1 << 20)) >"$dir/memory.max" || die "cannot make $dir"
  fi
  printf '%s\n' "$dir"
}
declare -A group=([new]="" [old]="")
[ -z "${NEW_GROUP_MIB:-}" ] || group[new]=$(make_group "$NEW_GROUP_MIB" "norvo-paired-bench-$$-new")
[ -z "${OLD_GROUP_MIB:-}" ] || group[old]=$(make_group "$OLD_GROUP_MIB" "norvo-paired-bench-$$-old")

W=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/var/tmp}}/norvo-paired-bench.XXXXXX")
cleanup() {
  if [ "${KEEP:-0}" = 1 ]; then say "kept $W"; else rm -rf "$W"; fi
  for g in "${group[@]}"; do [ -z "$g" ] || rmdir "$g" 2>/dev/null || true; done
}
trap cleanup EXIT
cd "$W"

# ---- the control plane and the snapshots ------------------------------------------------------

export NORVOBACKUP_RULESET_PASSPHRASE=paired-bench
field() { sed -n "s/^$1 *//p" | head -n 1; }
state=$W/state.json
master_key=$("$new" init --state "$state" | field '  master key:')
target=$("$new" target create --state "$state" --name disk --type local-filesystem \
  --path "$W/objects" | sed -n 's/^created target //p')
job=$("$new" job create --state "$state" --name bench --target "$target" |
  sed -n 's/^created job //p')
pubkey=$("$new" ruleset keygen --out key.json | field 'pubkey:')
"$new" trust add --store trust.json --name bench --pubkey "$pubkey" >/dev/null
cat >allow.json <<JSON
{"ruleset_id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", "product_id": "norvobackup", "version": 1,
 "rules": [{"rule_id": "all", "action": "norvobackup:restore.execute", "effect": "allow"}]}
JSON
"$new" ruleset sign --input allow.json --signing-key key.json --out allow.signed.json >/dev/null

# Makes `count` random files of `kib` KiB in data/ROAD and backs them up as one snapshot; its
# manifest id.
snapshot() {
  local road=$1 count=$2 kib=$3 files=()
  mkdir -p "data/$road"
  head -c "$((count * kib * 1024))" /dev/urandom | split -b "$((kib * 1024))" -a 5 -d - \
    "data/$road/f-"
  for f in "data/$road"/*; do files+=(--file "$f"); done
  "$new" run --state "$state" --job "$job" "${files[@]}" | field '  manifest:'
}
declare -A manifest
for road in "${roads[@]}"; do
  say "making the $road snapshot"
  case $road in
    mid) manifest[$road]=$(snapshot mid 400 512) ;;
    small) manifest[$road]=$(snapshot small 2000 64) ;;
    five) manifest[$road]=$(snapshot five 20 5120) ;;
    big) manifest[$road]=$(snapshot big 1 262144) ;;
    tiny) manifest[$road]=$(snapshot tiny 1000 4) ;;
  esac
  [ -n "${manifest[$road]}" ] || die "the $road snapshot was not made"
  "$old" verify --state "$state" --manifest "${manifest[$road]}" >/dev/null ||
    die "$2 cannot verify what $1 backed up"
done

# ---- timing -----------------------------------------------------------------------------------

# Runs one command of `program` on `road`, as a whole process; appends "wall cpu sys" to the
# timings of that program, road and command.
declare -A times
timed() {
  local who=$1 program=$2 command=$3 road=$4 args start end user sys
  if [ "$command" = verify ]; then
    args=(verify --state "$state" --manifest "${manifest[$road]}")
  else
    rm -rf out
    args=(restore --state "$state" --manifest "${manifest[$road]}" --mode restore-to-staging
      --master-key "$master_key" --policy-ruleset allow.signed.json --trust-store trust.json
      --out out)
  fi
  # With a group, both programs start alike, through sh, which joins the program's group first
  # when it has one.
  local through=()
  if [ -n "${group[new]}${group[old]}" ]; then
    through=(sh -c '[ -z "$0" ] || echo $$ >"$0/cgroup.procs"; exec "$@"' "${group[$who]}")
  fi
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S' -o cpu.txt "${through[@]}" "$program" "${args[@]}" >/dev/null
  end=$EPOCHREALTIME
  read -r user sys < <(tail -n 1 cpu.txt)
  times[$who,$command,$road]+="$(bc -l <<<"$end - $start") $(bc -l <<<"$user + $sys") $sys;"
}

say "timing $pairs interleaved pairs: $new${group[new]:+ in ${group[new]}} against $old${group[old]:+ in ${group[old]}}"
for ((i = 0; i < pairs; i++)); do
  for road in "${roads[@]}"; do
    for command in verify restore; do
      if ((i % 2 == 0)); then
        timed new "$new" "$command" "$road"
        timed old "$old" "$command" "$road"
      else
        timed old "$old" "$command" "$road"
        timed new "$new" "$command" "$road"
      fi
    done
  done
done

# ---- report -----------------------------------------------------------------------------------

# The median, least and greatest of numbers, one a line: "median min max".
spread() { sort -g | awk '{ a[NR] = $1 } END { printf "%s %s %s\n", a[int((NR + 1) / 2)], a[1], a[NR] }'; }
nth() { tr ';' '\n' | sed '/^$/d' | cut -d ' ' -f "$1"; }

printf '%-8s %-8s %-21s %-21s %-21s %-21s %s\n' road command "new s (min-max)" \
  "old s (min-max)" "new/old (min-max)" "cpu new/old (min-max)" "sys s new/old"
ratios() { paste -d / <(nth "$1" <<<"$2") <(nth "$1" <<<"$3") | bc -l | spread; }
for road in "${roads[@]}"; do
  for command in verify restore; do
    a=${times[new,$command,$road]}
    b=${times[old,$command,$road]}
    read -r na nlo nhi < <(nth 1 <<<"$a" | spread)
    read -r oa olo ohi < <(nth 1 <<<"$b" | spread)
    read -r ra rlo rhi < <(ratios 1 "$a" "$b")
    read -r ca clo chi < <(ratios 2 "$a" "$b")
    read -r ns _ _ < <(nth 3 <<<"$a" | spread)
    read -r os _ _ < <(nth 3 <<<"$b" | spread)
    printf '%-8s %-8s %-21s %-21s %-21s %-21s %s\n' "$road" "$command" \
      "$(printf '%.3f (%.3f-%.3f)' "$na" "$nlo" "$nhi")" \
      "$(printf '%.3f (%.3f-%.3f)' "$oa" "$olo" "$ohi")" \
      "$(printf '%.3f (%.3f-%.3f)' "$ra" "$rlo" "$rhi")" \
      "$(printf '%.3f (%.3f-%.3f)' "$ca" "$clo" "$chi")" "$ns / $os"
  done
done
