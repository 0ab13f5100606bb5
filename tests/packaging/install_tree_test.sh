#!/usr/bin/env bash
# The DESTDIR tree holds exactly the expected files, with the expected modes
# (installed under umask 0077, so a mode the rules leave to the umask shows),
# and every unit's ExecStart= names an installed executable. Folders the
# install only passes through follow the installer's umask and are not checked.
#   install_tree_test.sh DESTDIR UNIT_SOURCE_DIR WITH_COMPANION(0|1)
set -euo pipefail
root=$1
units=$2
companion=$3
fail=0

expected=$(
  {
    echo "file 755 usr/sbin/quorvalin"
    if [ "$companion" = 1 ]; then
      echo "file 755 usr/bin/quorvalinctl"
      echo "file 644 usr/share/bash-completion/completions/quorvalinctl"
      echo "file 644 usr/share/man/man1/quorvalinctl.1"
    fi
    echo "file 600 etc/quorvalin/quorvalin.yaml.example"
    echo "dir 755 etc/ssl/quorvalin"
    echo "file 644 usr/share/man/man8/quorvalin.8"
    echo "file 644 usr/share/man/man5/quorvalin.yaml.5"
    echo "file 644 usr/share/quorvalin/quorvalin.rules.yml"
    echo "file 644 usr/share/quorvalin/quorvalin-dashboard.json"
    echo "file 644 usr/share/quorvalin/sudoers-status.example"
    for u in "$units"/*.service "$units"/*.timer; do
      echo "file 644 usr/lib/systemd/system/$(basename "$u")"
    done
  } | sort
)
# Files anywhere, and the directories that have no entries (a directory with
# entries is implied by them).
actual=$(
  cd "$root"
  find . \( -type f -o -type l \) -printf 'file %m %P\n'
  find . -mindepth 1 -type d -empty -printf 'dir %m %P\n'
)
actual=$(sort <<<"$actual")

if [ "$expected" != "$actual" ]; then
  echo "installed tree differs from the expected one (- expected, + installed):"
  diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
  fail=1
else
  echo "installed tree as expected:"
  echo "$expected" | sed 's/^/  /'
fi

for unit in "$root"/usr/lib/systemd/system/*; do
  name=$(basename "$unit")
  if grep -q '@[a-z]*@' "$unit"; then
    echo "$name: placeholders left: $(grep -o '@[a-z]*@' "$unit" | sort -u | tr '\n' ' ')"
    fail=1
  fi
  while read -r exe; do
    [ -n "$exe" ] || continue
    if [ ! -x "$root$exe" ]; then
      echo "$name: ExecStart= names $exe, which the install did not provide"
      fail=1
    else
      echo "$name: ExecStart= $exe is installed"
    fi
  done < <(sed -n 's/^ExecStart=[-+!@:]*\([^ ]*\).*/\1/p' "$unit")
done
exit $fail
