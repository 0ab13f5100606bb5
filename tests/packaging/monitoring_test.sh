#!/usr/bin/env bash
# The monitoring files the package ships:
#   monitoring_test.sh rules RULES ALERTS_TEST   promtool check rules, then its unit tests
#   monitoring_test.sh sudoers EXAMPLE           visudo accepts the sudoers example, and sudo allows
#                                                exactly the status forms it documents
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
    if grep -E '^[^#]*quorvalinctl( [^,\\^]*)?\*' "$2" || grep -Eq '^[^#]*quorvalinctl *(,|\\|$)' "$2" ||
      grep -E '^[^#]*quorvalinctl \^[^$]*\.' "$2"; then
      echo "the sudoers example allows arbitrary arguments"
      exit 1
    fi
    # What sudo itself lets through: the rule, for the user nobody and a
    # stand-in quorvalinctl, replaces /etc/sudoers in a mount namespace of
    # this process alone.
    if [ "$(id -u)" != 0 ] || ! command -v sudo >/dev/null || ! unshare -m true 2>/dev/null; then
      echo "NOT TESTED: which arguments sudo allows (needs root, sudo and unshare -m)"
      exit 0
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    printf '#!/bin/sh\n' >"$work/quorvalinctl"
    chmod 0755 "$work" "$work/quorvalinctl"
    sed -e "s|/usr/bin/quorvalinctl|$work/quorvalinctl|" -e 's/^nagios /nobody /' "$2" >"$work/sudoers"
    chmod 0440 "$work/sudoers"
    # shellcheck disable=SC2016
    unshare -m --propagation private bash -c '
      set -u
      mount --bind "$1/sudoers" /etc/sudoers
      bad=0
      while IFS="|" read -r want args; do
        # shellcheck disable=SC2086
        if sudo -n -l -U nobody "$1/quorvalinctl" $args >/dev/null 2>&1; then got=allowed; else got=refused; fi
        if [ "$got" != "$want" ]; then echo "sudo: quorvalinctl $args is $got, want $want"; bad=1; fi
      done <<LIST
allowed|status
allowed|status --json
allowed|status --no-probe --json
allowed|status --warn 30 --crit 14
allowed|status --json --no-probe --warn 30 --crit 14
refused|status --config /tmp/other.yaml
refused|status --warn 30 --state /tmp/other.json
refused|status --warn=30
refused|status --warn 30x
refused|status --warn 12345
refused|plan
refused|check --root /
LIST
      exit $bad
    ' _ "$work"
    echo "sudo allows status with its thresholds and output options, nothing else"
    ;;
  *) echo "usage: $0 rules RULES TEST | sudoers EXAMPLE" >&2; exit 2 ;;
esac
