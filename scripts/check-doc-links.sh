#!/usr/bin/env bash
# Checks that every relative link in the Markdown files under DIR (the tracked ones, when DIR is
# the top of a git checkout) leads somewhere: the file it
# names exists, and the heading its #anchor names is in that file (anchors made as GitHub makes
# them: lower case, punctuation but '-' and '_' dropped, blanks made '-'). Links with a scheme
# (https:, mailto:) are not followed. Prints each broken link and ends with status 1 when there
# is one.
#
# Usage: scripts/check-doc-links.sh DIR
set -euo pipefail

dir="${1:?usage: scripts/check-doc-links.sh DIR}"

# The anchors of the headings of a Markdown file, one per line.
anchors() {
  grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ +//' | tr '[:upper:]' '[:lower:]' |
    sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

broken=0
while IFS= read -r -d '' file; do
  # Inline links, [text](target), one per line of output.
  while IFS= read -r target; do
    case "$target" in
      *:*) continue ;;  # a scheme: not a file of this tree
    esac
    path="${target%%#*}"
    anchor=""
    [[ "$target" == *"#"* ]] && anchor="${target#*#}"
    resolved="$file"
    [ -n "$path" ] && resolved="$(dirname "$file")/$path"
    if [ ! -e "$resolved" ]; then
      echo "$file: broken link $target (no $resolved)"
      broken=1
    elif [ -n "$anchor" ] && ! anchors "$resolved" | grep -qxF -- "$anchor"; then
      echo "$file: broken link $target (no heading #$anchor in $resolved)"
      broken=1
    fi
  done < <(grep -oE '\]\([^) ]+\)' "$file" | sed -E 's/^\]\(//; s/\)$//')
done < <(
  # A checkout: its tracked files (not what builds left in it); any other tree: all of it.
  if [ "$(git -C "$dir" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$dir" && pwd -P)" ]; then
    git -C "$dir" ls-files -z '*.md' | sed -z "s|^|$dir/|"
  else
    find "$dir" -name '*.md' -print0
  fi
)

exit "$broken"
