#!/usr/bin/env bash
# Fills the placeholders of the shipped example configuration and runs one
# poll with it against the demo certificate service: the example must be a
# working configuration once its placeholders are replaced.
#   example_poll.sh QUORVALIN CERTSVC EXAMPLE WORKDIR
# Writes only below WORKDIR; systemctl is a stand-in that records its calls.
set -euo pipefail
quorvalin=$(realpath "$1")
certsvc=$(realpath "$2")
example=$(realpath "$3")
work=$(realpath -m "$4")

fail() { echo "FAIL: $*"; exit 1; }

# Run as root, the daemon refuses a configuration that group or others could
# change, so nothing here follows a looser umask.
umask 0022
rm -rf "$work"
mkdir -p "$work/bin" "$work/certs"

# The placeholders the example's header names, and what the test puts there.
token=example-poll-token
name=www.example.net
for placeholder in https://certs.example.net REPLACE-WITH-AGENT-TOKEN "$name" /etc/ssl/quorvalin/; do
  grep -qF -- "$placeholder" "$example" || fail "the example no longer contains $placeholder"
done

"$certsvc" --tls --ca-out "$work/ca.pem" --token "$token" --name "$name" \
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

cat >"$work/bin/systemctl" <<'SH'
#!/bin/sh
echo "$*" >>"$(dirname "$0")/../systemctl.calls"
SH
chmod 0755 "$work/bin/systemctl"

# Files owned by whoever runs the test: root in CI, anyone else by hand.
sed -e "s|https://certs.example.net|$url|" \
    -e "s|REPLACE-WITH-AGENT-TOKEN|$token|" \
    -e "s|/etc/ssl/quorvalin/|$work/certs/|g" \
    -e "s|owner: root|owner: $(id -un)|" \
    -e "s|group: root|group: $(id -gn)|" \
    "$example" >"$work/quorvalin.yaml"
chmod 0600 "$work/quorvalin.yaml"  # as the package installs the example
if grep -v '^ *#' "$work/quorvalin.yaml" | grep -E 'REPLACE-WITH|certs\.example\.net|/etc/ssl/quorvalin'; then
  fail "placeholders left in the filled configuration"
fi

rc=0
(cd "$work" && env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  PATH="$work/bin:$PATH" SSL_CERT_FILE="$work/ca.pem" no_proxy=127.0.0.1,localhost \
  "$quorvalin" --config "$work/quorvalin.yaml" --state "$work/state.json" --once \
  >"$work/run.log" 2>"$work/run.err") || rc=$?
echo "quorvalin --once exited $rc; log:"
sed 's/^/  /' "$work/run.log" "$work/run.err"
[ $rc -eq 0 ] || fail "the poll with the filled example failed"

pem=$work/certs/www.example.net.pem
[ -f "$pem" ] || fail "$pem was not written"
mode=$(stat -c %a "$pem")
[ "$mode" = 640 ] || fail "$pem has mode $mode, the example asks for 0640"
grep -q 'BEGIN CERTIFICATE' "$pem" || fail "$pem holds no certificate"
grep -q 'PRIVATE KEY' "$pem" || fail "$pem holds no private key"
openssl x509 -in "$pem" -noout -subject >/dev/null || fail "$pem does not parse as a certificate"
calls=$(cat "$work/systemctl.calls" 2>/dev/null || true)
[ "$calls" = "reload nginx.service" ] || fail "systemctl calls were '$calls', expected 'reload nginx.service'"
grep -q "\"$name\"" "$work/state.json" || fail "the state file does not record $name"
python3 - "$work/run.log" <<'PY' || fail "the log is not one JSON object per line"
import json, sys
msgs = [json.loads(line)["msg"] for line in open(sys.argv[1])]
assert "updated certificate files" in msgs, msgs
PY
echo "the filled example deployed $name and reloaded nginx.service"
