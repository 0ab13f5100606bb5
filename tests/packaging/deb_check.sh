#!/usr/bin/env bash
# Checks a built quorvalin .deb (run by scripts/package):
#   deb_check.sh DEB CERTSVC WORKDIR
# lintian reports no error; the package holds the expected files with the
# expected modes, its dependencies and conffiles, and maintainer scripts that
# enable nothing; the units pass the offline checks; the packaged daemon,
# extracted into a temporary root, deploys a certificate with the packaged
# example configuration filled in and writes keystores that keytool and openssl
# read; and installed on a throw-away system booted
# by a real systemd, the package behaves as systemd_scenario.sh expects.
set -euo pipefail
deb=$1
certsvc=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
step() { printf '\n==> %s\n' "$*"; }

rm -rf "$work"
mkdir -p "$work"

step "lintian"
lintian --info --display-info --pedantic "$deb" | tee "$work/lintian.txt" || true
if grep -q '^E: ' "$work/lintian.txt"; then
  bad "lintian reports errors"
else
  echo "lintian: no errors ($(grep -c '^W: ' "$work/lintian.txt" || true) warnings)"
fi

step "dpkg-deb -c"
dpkg-deb -c "$deb" | tee "$work/contents.txt"
# mode, then path: what must be in the package.
while read -r mode path; do
  line=$(awk -v p="$path" '$6 == p' "$work/contents.txt")
  if [ -z "$line" ]; then
    bad "$path is not in the package"
  elif [ "${line%% *}" != "$mode" ]; then
    bad "$path has ${line%% *}, expected $mode"
  fi
done <<'LIST'
-rwxr-xr-x ./usr/sbin/quorvalin
-rwxr-xr-x ./usr/bin/quorvalinctl
-rw-r--r-- ./lib/systemd/system/quorvalin.service
-rw-r--r-- ./lib/systemd/system/quorvalin-once.service
-rw-r--r-- ./lib/systemd/system/quorvalin-once.timer
-rw------- ./etc/quorvalin/quorvalin.yaml.example
drwxr-xr-x ./etc/ssl/quorvalin/
drwx------ ./var/lib/quorvalin/
-rw-r--r-- ./usr/share/man/man8/quorvalin.8.gz
-rw-r--r-- ./usr/share/man/man5/quorvalin.yaml.5.gz
-rw-r--r-- ./usr/share/man/man1/quorvalinctl.1.gz
-rw-r--r-- ./usr/share/doc/quorvalin/copyright
-rw-r--r-- ./usr/share/doc/quorvalin/README.md.gz
-rw-r--r-- ./usr/share/doc/quorvalin/quorvalinctl.md.gz
-rw-r--r-- ./lib/systemd/system/quorvalinctl-metrics.service
-rw-r--r-- ./lib/systemd/system/quorvalinctl-metrics.timer
-rw-r--r-- ./usr/share/quorvalin/quorvalin.rules.yml
-rw-r--r-- ./usr/share/quorvalin/quorvalin-dashboard.json
-rw-r--r-- ./usr/share/quorvalin/sudoers-status.example
LIST
if awk '{ print $2 }' "$work/contents.txt" | grep -qv '^root/root$'; then
  bad "files not owned by root/root"
fi

step "dpkg-deb -I"
dpkg-deb -I "$deb" | tee "$work/info.txt"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libssl3 libyaml-0-2 libfmt libstdc++6; do
  grep -q "$lib" <<<"$depends" || bad "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Suggests)" = prometheus-node-exporter ] ||
  bad "Suggests: $(dpkg-deb -f "$deb" Suggests), expected prometheus-node-exporter"
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -qx '/etc/quorvalin/quorvalin.yaml.example' "$work/control/conffiles" ||
  bad "the example configuration is not a conffile"
# deb-systemd-invoke starts no disabled unit, so nothing runs unless enabled:
# a script may only enable a unit again that the operator had enabled before
# (debhelper's "was-enabled" guard on upgrades).
unguarded=$(awk '/was-enabled/ { guard = NR } /deb-systemd-helper enable|systemctl .*enable/ && NR > guard + 2 { print FILENAME ":" FNR ": " $0 }' \
  "$work/control/"*inst "$work/control/"*rm 2>/dev/null)
[ -z "$unguarded" ] || bad "a maintainer script enables a unit on installation: $unguarded"
grep -q 'rm -rf /var/lib/quorvalin' "$work/control/postrm" || bad "purge keeps the state directory"
grep -q 'rm -f /var/lib/prometheus/node-exporter/quorvalin.prom' "$work/control/postrm" ||
  bad "purge keeps the metrics textfile"

step "units"
dpkg -x "$deb" "$work/root"
bash "$here/units_test.sh" verify "$work/root" "$work/verify-root" || bad "systemd-analyze verify"
bash "$here/units_test.sh" security "$work/root" 2.5 || bad "exposure"
bash "$here/units_test.sh" sandbox "$work/root" || bad "sandbox blocks differ"

step "the packaged daemon polls with the packaged example"
bash "$here/example_poll.sh" "$work/root/usr/sbin/quorvalin" "$certsvc" \
  "$work/root/etc/quorvalin/quorvalin.yaml.example" "$work/poll" || bad "once-mode poll"

step "the packaged daemon's keystores, read by keytool and openssl"
bash "$here/keystore_check.sh" "$work/root/usr/sbin/quorvalin" "$certsvc" "$work/keystore" || bad "keystore check"

step "the package under a real systemd"
bash "$here/systemd_boot_check.sh" "$deb" "$certsvc" "$work/boot" || bad "systemd boot check"

echo
if [ $fail = 0 ]; then
  echo "package check passed: $deb"
else
  echo "package check FAILED: $deb"
fi
exit $fail
