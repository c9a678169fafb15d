#!/usr/bin/env bash
# Side-by-side comparison of zirirariduvudu with restic and borg on the same work (`make
# compare`; never part of the tests or CI).
#
# Installs restic and borgbackup (Debian packages), builds this project in Release, makes the
# data in a temporary directory (one large random file; many small random files; a copy of the
# regular files of /usr/share/doc, a real tree), gives every tool its own encrypted repository,
# then times whole processes in interleaved rounds: in each round every tool does each piece of
# work once, in an order that rotates from round to round. Wall time and peak memory come from
# wait4's resource usage (bench/compare/timeit.c). It prints one Markdown table (medians,
# min-max, ratios to each peer) and, for the tree, the disk each tool's repository takes after
# its first backup (du -sb), and writes them, with the raw timings, into the build directory.
#
# Columns:
#   zirirariduvudu   the program itself (init, a local target, a job, `run`, `verify`, `restore`
#                    under a signed allow ruleset and a trust store); while its commands are
#                    missing, the engine through bench/compare/driver.cpp doing the same work
#   floor            the plain single-threaded code of the same object format that the engine's
#                    benchmarks measure beside (crates/norvobackup-engine/bench/floor.cpp),
#                    through bench/compare/floor_main.cpp (norvo_compare_floor); it has no
#                    restore that writes nothing
#   restic, borg     restic backup / check --read-data / dump / restore, and borg create /
#                    check --verify-data / extract --dry-run / extract, each with a fresh
#                    encrypted repository per round
#
# Settings (environment): SETS (the data sets timed, any of "big small tree" in that order;
# default all three: big is one BIG_MIB MiB file, small SMALL_FILES files of SMALL_KIB KiB, tree
# a copy of the regular files of /usr/share/doc under their relative paths, symbolic links left
# out), ROUNDS (5), BIG_MIB (256), SMALL_FILES (1000), SMALL_KIB (4), PRETOUCH_MIB (0: memory
# faulted in and freed by a separate process before every timed run; on a virtual machine that
# hands free memory back to its host this spares the timed process the host's first-touch
# faults, but under a busy host faulting in 1 GiB took 12-23 s, too slow to do before each of
# some 150 runs, so by default every tool pays for its own fresh memory), PRODUCT (auto, cli or
# driver), DRIVER=1 (time the driver as an extra column even when the program can do the work),
# BUILD (build-compare), JOBS, COMPARE_TMP (where the data and repositories go; default TMPDIR
# or /var/tmp, which should be a real disk), KEEP=1 (keep the temporary directory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
SETS=${SETS:-big small tree}
ROUNDS=${ROUNDS:-5}
BIG_MIB=${BIG_MIB:-256}
SMALL_FILES=${SMALL_FILES:-1000}
SMALL_KIB=${SMALL_KIB:-4}
PRETOUCH_MIB=${PRETOUCH_MIB:-0}
PRODUCT=${PRODUCT:-auto}
DRIVER=${DRIVER:-0}
BUILD=${BUILD:-$root/build-compare}
JOBS=${JOBS:-4}
TREE_SOURCE=/usr/share/doc

say() { printf '== %s\n' "$*" >&2; }
die() {
  printf 'compare: %s\n' "$*" >&2
  exit 1
}

read -r -a sets <<<"$SETS"
((${#sets[@]})) || die "SETS names no data set (big, small, tree)"
for set in "${sets[@]}"; do
  case $set in
    big | small | tree) ;;
    *) die "SETS: no data set $set (big, small, tree)" ;;
  esac
done
has_set() { [[ " ${sets[*]} " == *" $1 "* ]]; }

# ---- tools ------------------------------------------------------------------------------------

missing=()
for p in restic borgbackup; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

say "building in Release ($BUILD)"
# Warnings never stop this build: it measures, it does not gate.
mkdir -p "$BUILD"
{
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF \
    -DNORVO_BENCH=ON -DNORVO_WERROR=OFF &&
    cmake --build "$BUILD" -j "$JOBS" --target zirirariduvudu norvo_compare_driver \
      norvo_compare_floor norvo_timeit norvo_compare_report
} >"$BUILD/build.log" 2>&1 || {
  tail -n 30 "$BUILD/build.log" >&2
  die "the build failed (log: $BUILD/build.log)"
}
zir=$BUILD/apps/cli/zirirariduvudu
driver=$BUILD/bench/compare/norvo_compare_driver
floor=$BUILD/bench/compare/norvo_compare_floor
timeit=$BUILD/bench/compare/norvo_timeit
report=$BUILD/bench/compare/norvo_compare_report
[ -x "$zir" ] || zir=$(find "$BUILD/apps/cli" -maxdepth 1 -type f -name zirirariduvudu | head -n 1)
[ -x "$zir" ] || die "the program was not built"
[ -x "$floor" ] || die "the floor was not built"

tmp_base=${COMPARE_TMP:-${TMPDIR:-/var/tmp}}
W=$(mktemp -d "$tmp_base/norvo-compare.XXXXXX")
cleanup() {
  if [ "${KEEP:-0}" = 1 ]; then say "kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
mkdir -p "$W/logs"

# ---- data -------------------------------------------------------------------------------------

say "making the data in $W/data"
mkdir -p "$W/data"
big_files=()
small_files=()
tree_files=()
if has_set big; then
  mkdir -p "$W/data/big"
  head -c "$((BIG_MIB << 20))" /dev/urandom >"$W/data/big/big.bin"
  big_files=(big/big.bin)
fi
if has_set small; then
  mkdir -p "$W/data/small"
  head -c "$((SMALL_FILES * SMALL_KIB * 1024))" /dev/urandom |
    split -b "$((SMALL_KIB * 1024))" -a 5 -d - "$W/data/small/f-"
  for f in "$W/data/small"/*; do small_files+=("small/${f##*/}"); done
fi
if has_set tree; then
  # Regular files only (find does not follow a symbolic link, and -type f leaves links out),
  # each with its path under the tree; a hard link becomes a file of its own.
  mkdir -p "$W/data/tree"
  (cd "$TREE_SOURCE" && find . -type f -print0 | tar --null --hard-dereference -T - -cf -) |
    tar -xf - -C "$W/data/tree"
  # One --file per file, names with blanks or newlines kept whole.
  while IFS= read -r -d '' f; do tree_files+=("$f"); done < <(
    cd "$W/data" && find tree -type f -print0 | sort -z
  )
  ((${#tree_files[@]})) || die "no files under $TREE_SOURCE"
  tree_bytes=$(cd "$W/data" && find tree -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
fi
(cd "$W/data" && find . -type f -print0 | xargs -0 -r cat >/dev/null) # into the page cache

# Secrets of the peers: restic's password file, borg's passphrase variable; their caches and
# configuration inside the temporary directory.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$W/restic-password"
export RESTIC_PASSWORD_FILE=$W/restic-password
export RESTIC_CACHE_DIR=$W/restic-cache
BORG_PASSPHRASE=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export BORG_PASSPHRASE
export BORG_BASE_DIR=$W/borg-base
export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_CHECK_I_KNOW_WHAT_I_AM_DOING=YES

# ---- the program's road -----------------------------------------------------------------------

ruleset_dir=$W/ruleset
RULESET_PASSPHRASE=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

# A signing key, a trust store that trusts it, and a signed ruleset that allows every restore.
make_ruleset() {
  mkdir -p "$ruleset_dir"
  local pubkey
  pubkey=$("$zir" ruleset keygen --out "$ruleset_dir/key.json" --passphrase "$RULESET_PASSPHRASE" |
    sed -n 's/^pubkey: //p')
  [ -n "$pubkey" ] || return 1
  "$zir" trust add --store "$ruleset_dir/trust.json" --name compare --pubkey "$pubkey" >/dev/null
  cat >"$ruleset_dir/ruleset.json" <<EOF
{
  "ruleset_id": "$(cat /proc/sys/kernel/random/uuid)",
  "product_id": "norvobackup",
  "version": 1,
  "rules": [
    {"rule_id": "allow-restore", "action": "norvobackup:restore.execute", "effect": "allow"}
  ],
  "decision_ttl_seconds": 300
}
EOF
  "$zir" ruleset sign --input "$ruleset_dir/ruleset.json" --signing-key "$ruleset_dir/key.json" \
    --passphrase "$RULESET_PASSPHRASE" --out "$ruleset_dir/signed.json" >/dev/null
}

# A new control plane in $1: state file, a local target, a job. Keeps the job id and the master
# key in files beside the state.
cli_setup() {
  local d=$1 out target job
  mkdir -p "$d"
  out=$("$zir" --state "$d/state.json" init) || return 1
  sed -n 's/^  master key:  //p' <<<"$out" >"$d/master-key"
  out=$("$zir" --state "$d/state.json" target create --name compare --type local-filesystem \
    --path "$d/target") || return 1
  target=$(sed -n 's/^created target //p' <<<"$out")
  out=$("$zir" --state "$d/state.json" job create --name compare --target "$target") || return 1
  job=$(sed -n 's/^created job //p' <<<"$out")
  [ -n "$job" ] && [ -s "$d/master-key" ] || return 1
  echo "$job" >"$d/job"
}

cli_manifest() { sed -n 's/^  manifest:       //p' "$1/run.out"; }

# Whether the program does the whole road (init, target, job, run, verify, restore) by itself.
cli_works() {
  local d=$W/probe
  mkdir -p "$d"
  printf 'probe\n' >"$d/input"
  {
    make_ruleset && cli_setup "$d/p" &&
      "$zir" --state "$d/p/state.json" run --job "$(cat "$d/p/job")" --file "$d/input" \
        >"$d/p/run.out" &&
      "$zir" --state "$d/p/state.json" verify --manifest "$(cli_manifest "$d/p")" &&
      "$zir" --state "$d/p/state.json" restore --manifest "$(cli_manifest "$d/p")" \
        --master-key "$(cat "$d/p/master-key")" --policy-ruleset "$ruleset_dir/signed.json" \
        --trust-store "$ruleset_dir/trust.json" --mode restore-to-staging --out "$d/out" &&
      cmp -s "$d/input" "$d/out/$(printf '%s' "${d#/}/input" | tr '/' '_')"
  } >"$W/logs/probe" 2>&1
}

case $PRODUCT in
  auto) if cli_works; then PRODUCT=cli; else PRODUCT=driver; fi ;;
  cli) cli_works || {
    cat "$W/logs/probe" >&2
    die "the program cannot do the whole road yet (PRODUCT=cli)"
  } ;;
  driver) ;;
  *) die "PRODUCT must be auto, cli or driver" ;;
esac
say "zirirariduvudu column: $([ "$PRODUCT" = cli ] && echo "the program" || echo "the engine driver")"

tools=()
if [ "$PRODUCT" = cli ]; then
  tools+=(zirirariduvudu)
  [ "$DRIVER" = 1 ] && tools+=("engine driver")
else
  tools+=("zirirariduvudu (engine driver)")
fi
tools+=(floor)
tools+=(restic borg)

# ---- one tool's commands ----------------------------------------------------------------------
# repo DIR of tool and data set; setup_repo makes it fresh; command prints nothing but runs the
# tool's command for one piece of work, through the timing runner.

repo() { printf '%s/repos/%s-%s' "$W" "$(tr ' ()' '___' <<<"$1")" "$2"; }

setup_repo() {
  local tool=$1 set=$2 r
  r=$(repo "$tool" "$set")
  rm -rf "$r"
  case $tool in
    zirirariduvudu) cli_setup "$r" ;;
    *driver*) "$driver" init "$r" ;;
    floor) mkdir -p "$r" ;;
    restic) restic init -r "$r" >/dev/null ;;
    borg) borg init -e repokey-blake2 "$r" >/dev/null ;;
  esac
}

# time_run TOOL SET WORK: one timed run; prints "wall kib status".
time_run() {
  local tool=$1 set=$2 work=$3 r files out
  r=$(repo "$tool" "$set")
  out=$W/out
  case $set in
    big) files=("${big_files[@]}") ;;
    small) files=("${small_files[@]}") ;;
    tree) files=("${tree_files[@]}") ;;
  esac
  rm -rf "$out"
  mkdir -p "$out"
  sync
  local t=("$timeit" --pretouch "$PRETOUCH_MIB" --stdout /dev/null)
  local log=$W/logs/$tool-$set-$work
  case $tool/$work in
    zirirariduvudu/backup)
      local args=()
      for f in "${files[@]}"; do args+=(--file "$f"); done
      "$timeit" --pretouch "$PRETOUCH_MIB" --stdout "$r/run.out" --chdir "$W/data" -- \
        "$zir" --state "$r/state.json" run --job "$(cat "$r/job")" "${args[@]}" 2>"$log"
      ;;
    zirirariduvudu/verify)
      "${t[@]}" -- "$zir" --state "$r/state.json" verify --manifest "$(cli_manifest "$r")" 2>"$log"
      ;;
    zirirariduvudu/restore-*)
      local mode=(--mode verify-only)
      [ "$work" = restore-staging ] && mode=(--mode restore-to-staging --out "$out")
      "${t[@]}" -- "$zir" --state "$r/state.json" restore --manifest "$(cli_manifest "$r")" \
        --master-key "$(cat "$r/master-key")" --policy-ruleset "$ruleset_dir/signed.json" \
        --trust-store "$ruleset_dir/trust.json" "${mode[@]}" 2>"$log"
      ;;
    *driver*/backup) "${t[@]}" --chdir "$W/data" -- "$driver" run "$r" "${files[@]}" 2>"$log" ;;
    *driver*/verify) "${t[@]}" -- "$driver" verify "$r" 2>"$log" ;;
    *driver*/restore-verify) "${t[@]}" -- "$driver" restore "$r" 2>"$log" ;;
    *driver*/restore-staging) "${t[@]}" -- "$driver" restore "$r" "$out" 2>"$log" ;;
    floor/backup) "${t[@]}" --chdir "$W/data" -- "$floor" run --dir "$r" "${files[@]}" 2>"$log" ;;
    floor/verify) "${t[@]}" -- "$floor" verify "$r"/objects/*.json 2>"$log" ;;
    floor/restore-verify) return 1 ;; # the floor has no restore that writes nothing
    floor/restore-staging)
      "${t[@]}" -- "$floor" restore --key "$r/master.key" --out "$out" "$r"/objects/*.json 2>"$log"
      ;;
    restic/backup) "${t[@]}" --chdir "$W/data" -- restic -r "$r" backup "$set" 2>"$log" ;;
    restic/verify) "${t[@]}" -- restic -r "$r" check --read-data 2>"$log" ;;
    restic/restore-verify) # every file decrypted and checked, nothing written
      local what=/$set
      [ "$set" = big ] && what=/big/big.bin
      "${t[@]}" -- restic -r "$r" dump latest "$what" 2>"$log"
      ;;
    restic/restore-staging) "${t[@]}" -- restic -r "$r" restore latest --target "$out" 2>"$log" ;;
    borg/backup) "${t[@]}" --chdir "$W/data" -- borg create "$r::a" "$set" 2>"$log" ;;
    borg/verify) "${t[@]}" -- borg check --verify-data "$r" 2>"$log" ;;
    borg/restore-verify) "${t[@]}" --chdir "$out" -- borg extract --dry-run "$r::a" 2>"$log" ;;
    borg/restore-staging) "${t[@]}" --chdir "$out" -- borg extract "$r::a" 2>"$log" ;;
    *) die "no command for $tool/$work" ;;
  esac
}

mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

label() {
  local set=$1 work=$2 what
  case $set in
    big) what="one $BIG_MIB MiB file" ;;
    small) what="$SMALL_FILES files of $SMALL_KIB KiB" ;;
    tree) what="$TREE_SOURCE (${#tree_files[@]} files, $(mb "$tree_bytes"))" ;;
  esac
  case $work in
    backup) echo "back up $what" ;;
    verify) echo "verify: $what" ;;
    restore-verify) echo "restore, verify-only: $what" ;;
    restore-staging) echo "restore to staging: $what" ;;
  esac
}

# disk_cost TOOL: one line on the disk its repository of the tree takes (du -sb), over the bytes
# of the tree's files; for the program, its target directory and its state file apart. Taken
# right after the first round's backup, before anything else touches the repository.
disk_cost() {
  local tool=$1 r bytes state
  r=$(repo "$tool" tree)
  if [ "$tool" = zirirariduvudu ]; then
    bytes=$(du -sb "$r/target" | cut -f1)
    state=$(du -sb "$r/state.json" | cut -f1)
    printf -- '- %s: the target %s, %s times the data; the state file %s, %s per file\n' "$tool" \
      "$(mb "$bytes")" "$(ratio_of "$bytes" "$tree_bytes")" "$(mb "$state")" \
      "$(awk -v b="$state" -v n="${#tree_files[@]}" 'BEGIN { printf "%.1f KB", b / n / 1e3 }')"
  else
    bytes=$(du -sb "$r" | cut -f1)
    printf -- '- %s: %s, %s times the data\n' "$tool" "$(mb "$bytes")" \
      "$(ratio_of "$bytes" "$tree_bytes")"
  fi
}

# ---- the rounds -------------------------------------------------------------------------------

results=$W/results.tsv
: >"$results"
declare -A disk=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
works=(backup verify restore-verify restore-staging)
n=${#tools[@]}
say "tools: ${tools[*]}; $ROUNDS rounds"
for ((round = 1; round <= ROUNDS; round++)); do
  say "round $round of $ROUNDS"
  for set in "${sets[@]}"; do
    for tool in "${tools[@]}"; do
      setup_repo "$tool" "$set" >"$W/logs/setup" 2>&1 || {
        cat "$W/logs/setup" >&2
        die "could not prepare the repository of $tool"
      }
    done
  done
  for set in "${sets[@]}"; do
    for work in "${works[@]}"; do
      for ((k = 0; k < n; k++)); do
        tool=${tools[$(((round + k) % n))]}
        [ "$tool/$work" = floor/restore-verify ] && continue
        if ! line=$(time_run "$tool" "$set" "$work"); then
          die "timing runner failed for $tool $set $work"
        fi
        read -r wall kib status <<<"$line"
        if [ "$status" != 0 ]; then
          say "$tool $set $work exited with status $status:"
          tail -n 5 "$W/logs/$tool-$set-$work" >&2
        fi
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(label "$set" "$work")" "$tool" "$round" "$wall" \
          "$kib" "$status" >>"$results"
        if [ "$round/$set/$work" = 1/tree/backup ] && [ "$status" = 0 ]; then
          disk[$tool]=$(disk_cost "$tool")
        fi
      done
    done
  done
done

# ---- the table --------------------------------------------------------------------------------

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
mem_gib=$(awk '/^MemTotal/ {printf "%.1f", $2 / 1048576}' /proc/meminfo)
vm=$(systemd-detect-virt --vm 2>/dev/null || true)
container=$(systemd-detect-virt --container 2>/dev/null || true)
case $vm in
  "" | none) if grep -qw hypervisor /proc/cpuinfo; then virt="virtual machine"; else virt="machine"; fi ;;
  *) virt="$vm virtual machine" ;;
esac
[ -n "$container" ] && [ "$container" != none ] && virt="$virt, $container container"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
outdir=$BUILD/compare
mkdir -p "$outdir"
cp "$results" "$outdir/results.tsv"
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') at commit $(git -C "$root" rev-parse --short HEAD)" \
    "on $(nproc) cores ($cpu), $mem_gib GiB of memory, a $virt;" \
    "interleaved rounds: $ROUNDS; whole processes, inputs in the page cache;" \
    "memory faulted in before each run: $PRETOUCH_MIB MiB;" \
    "load average $load_before before, $load_after after." \
    "$(restic version | cut -d' ' -f1-2), $(borg --version) (repokey-blake2)."
  echo "Each cell: median wall time (min–max), median peak resident memory. Each ratio: the" \
    "first column's medians over that peer's (below 1: the first column is faster or smaller)."
  echo
  "$report" "$results" "${tools[@]}"
  if ((${#disk[@]})); then
    echo
    echo "Disk after one backup of $TREE_SOURCE (${#tree_files[@]} files, $(mb "$tree_bytes") in" \
      "files), each tool's repository as du -sb counts it:"
    echo
    for tool in "${tools[@]}"; do
      if [ -n "${disk[$tool]:-}" ]; then printf '%s\n' "${disk[$tool]}"; fi
    done
  fi
} >"$outdir/table.md"
cat "$outdir/table.md"
say "written to $outdir/table.md (raw timings: $outdir/results.tsv)"
