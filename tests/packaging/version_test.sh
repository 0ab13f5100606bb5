#!/usr/bin/env bash
# The Debian changelog's latest version and the footer of each man page are
# CMake's project(VERSION): the package, its pages and the binary carry one
# version.
#   version_test.sh PROJECT_VERSION CHANGELOG MANPAGE...
set -euo pipefail
want=$1
changelog=$2
shift 2
fail=0
have=$(sed -n '1s/^quorvalin (\([^)]*\)).*/\1/p' "$changelog")
if [ "$have" != "$want" ]; then
  echo "$changelog starts with version '$have', project(VERSION) is $want"
  fail=1
fi
for page in "$@"; do
  os=$(sed -n 's/^\.Os //p' "$page")
  if [ "$os" != "quorvalin $want" ]; then
    echo "$page: footer '.Os $os', expected '.Os quorvalin $want'"
    fail=1
  fi
done
[ $fail = 1 ] || echo "changelog, man pages and project(VERSION) agree: $want"
exit $fail
