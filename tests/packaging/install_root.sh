#!/usr/bin/env bash
# Installs the build tree into a fresh DESTDIR with the prefix /usr, the layout
# of the Debian package; the other packaging tests read that tree.
#   install_root.sh BUILD_DIR DESTDIR
set -euo pipefail
build=$1
root=$2
rm -rf "$root"
mkdir -p "$root"
# Under a umask that takes every bit from group and others, a file whose
# rules set no mode would show up as 600 or 700.
umask 0077
DESTDIR=$root cmake --install "$build" --prefix /usr >"$root.log"
echo "installed into $root"
