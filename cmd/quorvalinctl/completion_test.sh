#!/usr/bin/env bash
# The bash completion offers exactly the subcommands, and for each subcommand
# exactly the options, that quorvalinctl's own help lists.
#   completion_test.sh QUORVALINCTL COMPLETION_FILE
set -euo pipefail
ctl=$1
# shellcheck source=/dev/null
source "$2"

offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quorvalinctl
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

failed=0
expect() {
  if [ "$2" != "$3" ]; then
    printf 'completion of %s:\n  offered: %s\n  help:    %s\n' "$1" "$(echo $2)" "$(echo $3)" >&2
    failed=1
  fi
}

commands=$("$ctl" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }' | sort)
expect "the command" "$(offered quorvalinctl '' | grep -v -- '^-')" "$commands"
expect "the first option" "$(offered quorvalinctl - )" "$(printf -- '--help\n--version\n')"
for c in $commands; do
  expect "$c" "$(offered quorvalinctl "$c" --)" "$("$ctl" "$c" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)"
done
[ $failed -eq 0 ] && echo "completion: 1 passed, 0 failed" || { echo "completion: 0 passed, 1 failed"; exit 1; }
