#!/usr/bin/env bash
# Keystores of both profiles written by the daemon, read by the readers they
# are for: Java's keytool lists each as a private key entry under its friendly
# name with its chain, and openssl pkcs12 (OpenSSL 3, no legacy provider)
# decodes each. The password reaches both through a file or the environment,
# never an argument.
#   keystore_check.sh QUORVALIN CERTSVC WORKDIR
# keytool comes with openjdk-17-jre-headless (scripts/setup packaging); where it
# cannot be installed the Java check is skipped and says so.
set -euo pipefail
quorvalin=$(realpath "$1")
certsvc=$(realpath "$2")
work=$(realpath -m "$3")

fail() { echo "FAIL: $*"; exit 1; }

umask 0022
rm -rf "$work"
mkdir -p "$work/bin" "$work/certs"
password=keystore-check-pw
printf '%s\n' "$password" >"$work/store.pass"
chmod 0600 "$work/store.pass"

"$certsvc" --tls --ca-out "$work/ca.pem" --token tok --name kafka \
  >"$work/certsvc.out" 2>"$work/certsvc.log" &
certsvc_pid=$!
trap 'kill "$certsvc_pid" 2>/dev/null || true; wait "$certsvc_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/certsvc.out" 2>/dev/null && break
  kill -0 "$certsvc_pid" 2>/dev/null || fail "certsvc did not start: $(cat "$work/certsvc.log")"
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/certsvc.out")
[ -n "$url" ] || fail "certsvc did not say where it listens"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/systemctl"
chmod 0755 "$work/bin/systemctl"

{
  printf 'server:\n  base_url: %s\n  agent_token: tok\nssl:\n' "$url"
  for profile in legacy-des modern-2023; do
    printf '  - name: kafka\n    id: %s\n    path:\n      pkcs12: %s/certs/%s.p12\n' "$profile" "$work" "$profile"
    printf '    pkcs12:\n      profile: %s\n      password_file: %s/store.pass\n      friendly_name: broker\n' \
      "$profile" "$work"
    printf '    verify:\n      pair: true\n'
  done
} >"$work/quorvalin.yaml"
chmod 0600 "$work/quorvalin.yaml"

rc=0
(cd "$work" && env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  PATH="$work/bin:$PATH" SSL_CERT_FILE="$work/ca.pem" no_proxy=127.0.0.1,localhost \
  "$quorvalin" --config "$work/quorvalin.yaml" --state "$work/state.json" --once \
  >"$work/run.log" 2>"$work/run.err") || rc=$?
[ $rc -eq 0 ] || fail "the poll failed: $(cat "$work/run.log" "$work/run.err")"
if grep -qF "$password" "$work/run.log" "$work/run.err" "$work/state.json"*; then
  fail "the password is in the daemon's output or state"
fi

for profile in legacy-des modern-2023; do
  store=$work/certs/$profile.p12
  [ -f "$store" ] || fail "$store was not written"
  [ "$(stat -c %a "$store")" = 600 ] || fail "$store has mode $(stat -c %a "$store"), expected 600"
  openssl pkcs12 -info -noout -in "$store" -passin "file:$work/store.pass" >"$work/$profile.openssl" 2>&1 ||
    fail "openssl cannot read the $profile keystore: $(cat "$work/$profile.openssl")"
  echo "openssl reads the $profile keystore"
done

if ! command -v keytool >/dev/null; then
  echo "SKIPPED: the Java check: keytool is not installed (scripts/setup packaging installs openjdk-17-jre-headless)"
  exit 0
fi
for profile in legacy-des modern-2023; do
  store=$work/certs/$profile.p12
  KEYSTORE_PASS=$password keytool -list -v -storetype PKCS12 -keystore "$store" -storepass:env KEYSTORE_PASS \
    >"$work/$profile.keytool" 2>&1 || fail "keytool cannot read the $profile keystore: $(cat "$work/$profile.keytool")"
  for want in "Alias name: broker" "Entry type: PrivateKeyEntry" "Certificate chain length: 2"; do
    grep -qF "$want" "$work/$profile.keytool" || fail "keytool on the $profile keystore: no '$want' in $(cat "$work/$profile.keytool")"
  done
  echo "keytool lists the $profile keystore's private key entry 'broker' with its chain"
done
