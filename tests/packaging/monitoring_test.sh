#!/usr/bin/env bash
# The monitoring files the package ships:
#   monitoring_test.sh rules RULES ALERTS_TEST   promtool check rules, then its unit tests
#   monitoring_test.sh sudoers EXAMPLE           visudo accepts the sudoers example
# Exits 77 (skipped) when the tool is not installed: promtool comes with
# Debian's prometheus package, visudo with sudo (scripts/setup installs both).
set -euo pipefail
case $1 in
  rules)
    if ! command -v promtool >/dev/null; then
      echo "SKIP: promtool is not installed (apt-get install prometheus, or scripts/setup)"
      exit 77
    fi
    promtool check rules "$2"
    promtool test rules "$3"
    ;;
  sudoers)
    visudo=$(command -v visudo || echo /usr/sbin/visudo)
    if [ ! -x "$visudo" ]; then
      echo "SKIP: visudo is not installed (apt-get install sudo, or scripts/setup)"
      exit 77
    fi
    "$visudo" -cf "$2"
    # Only status, with fixed arguments: a trailing wildcard or an empty
    # argument list would let the check user pass --config or --state.
    if grep -E '^[^#]*quorvalinctl( [^,\\]*)?\*' "$2" || grep -Eq '^[^#]*quorvalinctl *(,|\\|$)' "$2"; then
      echo "the sudoers example allows arbitrary arguments"
      exit 1
    fi
    ;;
  *) echo "usage: $0 rules RULES TEST | sudoers EXAMPLE" >&2; exit 2 ;;
esac
