#!/usr/bin/env bash
# Walks the whole road of the product in a fresh temporary directory, showing every command and
# what it printed: a control plane, a local target, a job, a backup run, verification, a sealed
# ruleset-signing key, a trust store, a signed allow ruleset, a policy-gated restore to staging
# compared byte for byte with the originals, then a tampered object that verify and restore both
# refuse.
#
# Usage: scripts/demo.sh [PROGRAM]   (default: build/apps/cli/zirirariduvudu)
set -euo pipefail

program="$(realpath "${1:-build/apps/cli/zirirariduvudu}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/norvobackup-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# Prints the command as typed, runs it, and shows its output (standard error included) and, when
# it fails, its exit status. The output is kept in $last (and the status in $status) for the
# steps that read an id from it.
step() {
  printf '\n$ zirirariduvudu'
  printf ' %q' "$@"
  printf '\n'
  status=0
  last="$("$program" "$@" 2>&1)" || status=$?
  printf '%s\n' "$last"
  if ((status != 0)); then printf '[exit status %d]\n' "$status"; fi
  return 0
}

# Like step, for a command that must succeed for the walk to go on.
must() {
  step "$@"
  if ((status != 0)); then
    echo "demo: the step above failed" >&2
    exit 1
  fi
}

field() { sed -n "s/^$1 *//p" <<<"$last" | head -n 1; }

echo "# working in a fresh directory: $work"
mkdir -p docs
printf 'quarterly numbers: 42\n' >docs/report.txt
printf 'meeting notes\nline two\n' >docs/notes.md
head -c 4096 /dev/urandom >docs/photo.bin

must init
master_key="$(field '  master key:')"

must target create --name local-disk --type local-filesystem --path "$work/objects"
target="$(sed -n 's/^created target //p' <<<"$last")"
must target test --target "$target"

must job create --name nightly --target "$target" --backup-type full --retention-class operational
job="$(sed -n 's/^created job //p' <<<"$last")"

must run --job "$job" --file docs/report.txt --file docs/notes.md --file docs/photo.bin
manifest="$(field '  manifest:')"

must verify --manifest "$manifest"

export NORVOBACKUP_RULESET_PASSPHRASE='correct horse battery staple'
printf '\n$ export NORVOBACKUP_RULESET_PASSPHRASE=...   # the passphrase that seals the key\n'
must ruleset keygen --out keys/ruleset-signing.json
pubkey="$(field 'pubkey:')"

must trust add --store trust.json --name security-team --pubkey "$pubkey"
must trust list --store trust.json

cat >allow.json <<JSON
{
  "ruleset_id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
  "product_id": "norvobackup",
  "version": 1,
  "rules": [
    {
      "rule_id": "staging-restores",
      "rule_name": "restores to a staging directory are allowed",
      "action": "norvobackup:restore.execute",
      "facts": {
        "restore_mode": {"op": "one_of", "values": ["verify-only", "restore-to-staging"]}
      },
      "effect": "allow"
    }
  ],
  "decision_ttl_seconds": 300
}
JSON
printf '\n$ cat allow.json\n'
cat allow.json
must ruleset sign --input allow.json --signing-key keys/ruleset-signing.json --out allow.signed.json

must restore --manifest "$manifest" --mode restore-to-staging --master-key "$master_key" \
  --policy-ruleset allow.signed.json --trust-store trust.json --out staging

printf '\n$ cmp docs/report.txt staging/docs_report.txt && ...\n'
for f in report.txt notes.md photo.bin; do
  cmp "docs/$f" "staging/docs_$f"
  echo "staging/docs_$f is byte-identical to docs/$f"
done

object="$(find objects -name '*.norvoobj' | head -n 1 | xargs basename | sed 's/\.norvoobj$//')"
must debug-tamper-object --object "$object"
step verify --manifest "$manifest"
step restore --manifest "$manifest" --mode restore-to-staging --master-key "$master_key" \
  --policy-ruleset allow.signed.json --trust-store trust.json --out staging-after-tamper
if [[ -e staging-after-tamper ]]; then
  echo "demo: a restore of a tampered snapshot wrote files" >&2
  exit 1
fi
echo
echo "# the tampered object was refused by verify and by restore; nothing was written"
