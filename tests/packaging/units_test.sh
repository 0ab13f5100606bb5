#!/usr/bin/env bash
# Checks of the installed systemd units, offline (no running systemd needed).
#   units_test.sh verify   DESTDIR WORKDIR  systemd-analyze verify has nothing to say
#   units_test.sh security DESTDIR MAX      exposure of each service at most MAX
#   units_test.sh sandbox  DESTDIR          both services carry the same sandbox block
set -euo pipefail
mode=$1
root=$2
# A CMake install with the prefix /usr puts the units below usr/lib, the
# Debian package below lib.
unitdir=$root/usr/lib/systemd/system
[ -d "$unitdir" ] || unitdir=$root/lib/systemd/system
fail=0

case $mode in
verify)
  work=$3
  # verify resolves ExecStart= and the units' dependencies (sysinit.target and
  # the like) under --root, so the check runs on a copy of the installed tree
  # that also holds the host's own units. Documentation= man pages are looked
  # up with man(1), here in the installed tree.
  rm -rf "$work"
  mkdir -p "$work"
  cp -a "$root/." "$work/"
  host_units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
  mkdir -p "$work$host_units"
  cp -a "$host_units/." "$work$host_units/"
  # So must the commands the units run from other packages (kill for
  # ExecReload=): verify wants them executable under --root.
  for cmd in $(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\(\/[^ ]*\).*/\1/p' "$unitdir"/* | sort -u); do
    [ -e "$work$cmd" ] || [ ! -x "$cmd" ] || { mkdir -p "$work$(dirname "$cmd")" && cp -L "$cmd" "$work$cmd"; }
  done
  for unit in "$unitdir"/*; do
    name=$(basename "$unit")
    out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$work" "$name" 2>&1) && rc=0 || rc=$?
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
      echo "$name: systemd-analyze verify exit $rc:"
      echo "$out" | sed 's/^/  /'
      fail=1
    else
      echo "$name: verified"
    fi
  done
  ;;
security)
  max=$3
  for unit in "$unitdir"/quorvalin*.service; do
    name=$(basename "$unit")
    out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
    score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$out")
    if [ -z "$score" ]; then
      echo "$name: no exposure level in the output:"
      echo "$out" | sed 's/^/  /'
      fail=1
      continue
    fi
    echo "$name: exposure $score (at most $max)"
    if awk -v s="$score" -v m="$max" 'BEGIN { exit !(s > m) }'; then
      echo "$name: the settings that cost most:"
      grep '✗' <<<"$out" | sort -t' ' -k1 | sed 's/^/  /'
      fail=1
    fi
  done
  ;;
sandbox)
  # The block from the "# Sandbox." comment to the end of [Service].
  block() { awk '/^# Sandbox\./ { on = 1; next } /^\[/ { on = 0 } on' "$1"; }
  loop=$(block "$unitdir/quorvalin.service")
  once=$(block "$unitdir/quorvalin-once.service")
  if [ -z "$loop" ]; then
    echo "quorvalin.service has no sandbox block"
    fail=1
  elif [ "$loop" != "$once" ]; then
    echo "the sandbox of quorvalin-once.service differs from quorvalin.service (- loop, + once):"
    diff <(echo "$loop") <(echo "$once") | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
    fail=1
  else
    echo "both services share the sandbox: $(grep -c '^[A-Z]' <<<"$loop") settings"
  fi
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
exit $fail
