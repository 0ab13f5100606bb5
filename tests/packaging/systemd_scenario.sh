#!/usr/bin/env bash
# Runs inside the throw-away system that systemd_boot_check.sh boots: a real
# systemd as PID 1 in its own namespaces, on an overlay of the host's root.
#   systemd_scenario.sh DEB CERTSVC
# Installs the package and checks what an operator relies on: nothing enabled
# or started on installation, the units skipped without a configuration, and,
# with one, the sandboxed daemon deploying certificates for another user into
# a folder added by a drop-in and reloading and restarting other units through
# systemctl; what it tells systemd (status line, watchdog) and the journal's
# priorities; a reload, and one of a broken file; the restart policy; the timer; a verified deploy and the metrics
# unit's view of it; status for a check user through sudo; a revoked agent
# token seen by status, metrics and the shipped alert rules; remove and purge.
set -uo pipefail
deb=$1
certsvc=$2
fail=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fail=1; }
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  local n=$(($1 * 10))
  shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
prop() { systemctl show -P "$2" "$1"; }
# prop_is UNIT PROPERTY VALUE: for wait_for, which must read the property anew
# on every try.
prop_is() { [ "$(prop "$1" "$2")" = "$3" ]; }
journal_has() { journalctl -o cat -u "$1" | grep -qF -- "$2"; }

export DEBIAN_FRONTEND=noninteractive
# A container image may carry a policy-rc.d that forbids maintainer scripts to
# start anything; a server has none, and without it "not started after
# installation" means something.
rm -f /usr/sbin/policy-rc.d
# The boot check clears what a host running quorvalin holds.
for path in /etc/quorvalin/quorvalin.yaml /var/lib/quorvalin /etc/default/quorvalin; do
  [ -e "$path" ] && bad "$path exists before installation"
done
dpkg-query -W -f='${db:Status-Status}' quorvalin 2>/dev/null | grep -q '^installed$' &&
  bad "quorvalin is installed before installation"
echo "==> dpkg -i"
dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg -i failed"; exit 1; }
for unit in quorvalin.service quorvalin-once.timer quorvalin-once.service; do
  state=$(systemctl is-enabled "$unit" 2>&1)
  case $state in
    disabled | static) ok "$unit is $state after installation" ;;
    *) bad "$unit is $state after installation" ;;
  esac
  if systemctl -q is-active "$unit"; then bad "$unit runs after installation"; else ok "$unit not started"; fi
done

echo "==> no configuration yet"
systemctl start quorvalin.service
[ "$(prop quorvalin.service ConditionResult)" = no ] && ok "quorvalin.service skipped without quorvalin.yaml" ||
  bad "quorvalin.service condition: $(prop quorvalin.service ConditionResult)"
systemctl -q is-failed quorvalin.service && bad "quorvalin.service failed instead of being skipped"

echo "==> certificate service, units to act on, a user that owns certificates"
mkdir -p /tmp/certsvc-run
token=boot-check-token
# It closes a connection idle for a second, as a server with a short
# keepalive_timeout does, so every poll of the daemon finds its kept
# connection closed.
setsid "$certsvc" --tls --keep-alive 1 --ca-out /etc/quorvalin/ca.pem --token "$token" --name web --name mail --name extra \
  >/tmp/certsvc-run/out 2>/tmp/certsvc-run/err </dev/null &
wait_for 10 grep -q '^listening on ' /tmp/certsvc-run/out || { cat /tmp/certsvc-run/err; bad "certsvc did not start"; exit 1; }
url=$(sed -n 's/^listening on //p' /tmp/certsvc-run/out)
# By name, so that the daemon resolves a host name under the unit's
# RestrictAddressFamilies= (no AF_NETLINK); the service's certificate names
# localhost. With two addresses for the name the resolver sorts them, which is
# where it would ask the kernel over netlink.
url=${url/127.0.0.1/localhost}
grep -q '^::1[[:space:]].*localhost' /etc/hosts || echo '::1 localhost' >>/etc/hosts
echo "certificate service at $url"

cat >/etc/systemd/system/web-test.service <<'UNIT'
[Service]
ExecStart=/bin/sleep infinity
ExecReload=/bin/sh -c 'echo reload >>/run/web-test.events'
UNIT
cat >/etc/systemd/system/mail-test.service <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'echo start >>/run/mail-test.events; exec sleep infinity'
UNIT
useradd --system --no-create-home --user-group certowner
# A folder of another user, closed to others: writing there takes
# CAP_DAC_OVERRIDE, giving the files to that user CAP_CHOWN.
mkdir -p /srv/mail-certs
chown certowner:certowner /srv/mail-certs
chmod 0750 /srv/mail-certs
for unit in quorvalin.service quorvalin-once.service; do
  mkdir -p "/etc/systemd/system/$unit.d"
  printf '[Service]\nReadWritePaths=/srv/mail-certs\n' >"/etc/systemd/system/$unit.d/certs.conf"
done
echo "SSL_CERT_FILE=/etc/quorvalin/ca.pem" >/etc/default/quorvalin
systemctl daemon-reload
systemctl start web-test.service mail-test.service

web_extra=""
good_config() {
  cat <<YAML
server:
  base_url: $url
  agent_token: $token
poll_interval: 1h
ssl:
  - name: web
    path:
      full: /etc/ssl/quorvalin/web.pem
    access:
      permissions: "0600"
    service:
      - name: web-test.service
        action: reload
${web_extra}
  - name: mail
    path:
      cert: /srv/mail-certs/mail.crt
      key: /srv/mail-certs/mail.key
    access:
      permissions: "0640"
      owner: certowner
      group: certowner
    service:
      - name: mail-test.service
        action: restart
YAML
}
install -m 0600 /dev/null /etc/quorvalin/quorvalin.yaml
good_config >/etc/quorvalin/quorvalin.yaml

echo "==> loop mode"
systemctl start quorvalin.service
if wait_for 30 journal_has quorvalin.service '"msg":"state saved"'; then
  ok "the first poll finished"
else
  bad "no \"state saved\" record"
fi
journalctl -o cat -u quorvalin.service | sed 's/^/    /'
status_is_first_poll() { case $(prop quorvalin.service StatusText) in "polled 2 entries at "*"Z: 2 updated, 0 failed; next poll at "*Z) return 0 ;; *) return 1 ;; esac; }
status_is_poll() { case $(prop quorvalin.service StatusText) in "polled 2 entries at "*"Z: "*" failed; next poll at "*Z) return 0 ;; *) return 1 ;; esac; }
if wait_for 10 status_is_first_poll; then
  ok "the status line: $(prop quorvalin.service StatusText)"
else
  bad "status line after the first poll: '$(prop quorvalin.service StatusText)'"
fi
systemctl status --no-pager quorvalin.service 2>&1 | grep -F 'Status: "polled 2 entries' >/dev/null &&
  ok "systemctl status shows it" || { bad "systemctl status shows no status line"; systemctl status --no-pager quorvalin.service; }
[ "$(prop quorvalin.service Type)/$(prop quorvalin.service NotifyAccess)" = notify/main ] &&
  ok "Type=notify, NotifyAccess=main" || bad "Type $(prop quorvalin.service Type), NotifyAccess $(prop quorvalin.service NotifyAccess)"
if journalctl -o cat -u quorvalin.service | grep -q '"level":"ERROR"'; then bad "error records in the log"; fi
wait_for 5 grep -qx reload /run/web-test.events && ok "web-test.service was reloaded through systemctl" ||
  bad "web-test.service was not reloaded"
[ "$(grep -c start /run/mail-test.events)" = 2 ] && ok "mail-test.service was restarted through systemctl" ||
  bad "mail-test.service starts: $(cat /run/mail-test.events)"
check_file() {
  local have
  have=$(stat -c '%a %U:%G' "$1" 2>&1)
  [ "$have" = "$2" ] && ok "$1: $have" || bad "$1: $have, expected $2"
}
check_file /etc/ssl/quorvalin/web.pem "600 root:root"
check_file /srv/mail-certs/mail.crt "640 certowner:certowner"
check_file /srv/mail-certs/mail.key "640 certowner:certowner"
check_file /var/lib/quorvalin "700 root:root"
check_file /var/lib/quorvalin/state.json "644 root:root"

pid=$(prop quorvalin.service MainPID)
bounding=$(sed -n 's/^CapBnd:\t//p' "/proc/$pid/status")
# CAP_CHOWN (0), CAP_DAC_OVERRIDE (1), CAP_FOWNER (3).
[ "$bounding" = 000000000000000b ] && ok "capability bounding set $bounding" || bad "capability bounding set $bounding"
# Probes in the daemon's own view of the file system. Every path probed exists
# only inside this throw-away system (the package is not installed on the
# host), so a probe that went astray could not write anywhere.
probe=$(nsenter -t "$pid" -m -r touch /etc/quorvalin/probe 2>&1)
case $probe in
  *"Read-only file system"*) ok "/etc is read-only to the daemon" ;;
  *) bad "writing /etc/quorvalin/probe from the daemon's view: ${probe:-it worked}" ;;
esac
if nsenter -t "$pid" -m -r touch /etc/ssl/quorvalin/probe /srv/mail-certs/probe; then
  ok "the certificate folders are writable to the daemon"
  rm -f /etc/ssl/quorvalin/probe /srv/mail-certs/probe
else
  bad "a certificate folder is read-only to the daemon"
fi
systemd-analyze security --no-pager quorvalin.service | tail -1

echo "==> reload"
# A third entry, added by a reload: its file is written by the poll that
# follows at once (the interval is an hour), by the same process.
reload_config() {
  good_config
  cat <<YAML
  - name: extra
    path:
      full: /etc/ssl/quorvalin/extra.pem
YAML
}
status_is() { case $(prop quorvalin.service StatusText) in $1) return 0 ;; *) return 1 ;; esac; }
pid=$(prop quorvalin.service MainPID)
reload_config >/etc/quorvalin/quorvalin.yaml
if systemctl reload quorvalin.service; then ok "systemctl reload quorvalin"; else bad "systemctl reload failed"; fi
wait_for 30 test -f /etc/ssl/quorvalin/extra.pem && ok "the added entry's file was written" ||
  bad "no /etc/ssl/quorvalin/extra.pem after the reload"
[ "$(prop quorvalin.service MainPID)" = "$pid" ] && ok "the main PID is unchanged ($pid)" ||
  bad "the main PID changed from $pid to $(prop quorvalin.service MainPID)"
journal_has quorvalin.service '"msg":"configuration reloaded","added":1,"removed":0,"changed":0' &&
  ok "\"configuration reloaded\" in the journal" || bad "no \"configuration reloaded\" record"
wait_for 10 status_is "polled 3 entries at *" && ok "the status line: $(prop quorvalin.service StatusText)" ||
  bad "status line after the reload: '$(prop quorvalin.service StatusText)'"
# A broken file changes nothing: still active, same process, the reason in the
# status line and the journal.
printf 'ssl: [\n' >/etc/quorvalin/quorvalin.yaml
systemctl reload quorvalin.service || bad "systemctl reload of a broken file failed"
if wait_for 10 status_is "reload failed: yaml: line 2: *; polled 3 entries at *"; then
  ok "a broken file: $(prop quorvalin.service StatusText)"
else
  bad "status line after a broken file: '$(prop quorvalin.service StatusText)'"
fi
systemctl status --no-pager quorvalin.service 2>&1 | grep -F 'Status: "reload failed: ' >/dev/null &&
  ok "systemctl status shows the failure" || { bad "systemctl status does not show the failure"; systemctl status --no-pager quorvalin.service; }
state="$(prop quorvalin.service ActiveState)/$(prop quorvalin.service SubState) $(prop quorvalin.service MainPID)"
[ "$state" = "active/running $pid" ] && ok "still active/running as $pid" || bad "after a broken file: $state"
journal_has quorvalin.service '"level":"ERROR","msg":"reload failed","err":"yaml: line 2: ' &&
  ok "\"reload failed\" in the journal" || bad "no \"reload failed\" record"
journalctl -o cat -u quorvalin.service | grep -F -e 'reload' | sed 's/^/    /'
good_config >/etc/quorvalin/quorvalin.yaml
systemctl reload quorvalin.service
wait_for 10 status_is "polled 2 entries at *" && ok "a good file again: $(prop quorvalin.service StatusText)" ||
  bad "status line after the good file: '$(prop quorvalin.service StatusText)'"
rm -f /etc/ssl/quorvalin/extra.pem

echo "==> restart policy"
# Any fatal signal but the three the daemon handles ends it; systemd starts it again.
systemctl kill -s USR1 quorvalin.service
wait_for 10 prop_is quorvalin.service SubState auto-restart &&
  ok "after SIGUSR1 the daemon is restarted (auto-restart)" ||
  bad "after SIGUSR1: $(prop quorvalin.service ActiveState)/$(prop quorvalin.service SubState)"
echo "unknown_key: 1" >>/etc/quorvalin/quorvalin.yaml
systemctl restart quorvalin.service
wait_for 10 systemctl -q is-failed quorvalin.service
sleep 1
state="$(prop quorvalin.service ActiveState)/$(prop quorvalin.service SubState) status $(prop quorvalin.service ExecMainStatus)"
[ "$state" = "failed/failed status 1" ] && ok "a configuration error leaves the unit failed, no restart loop" ||
  bad "after a configuration error: $state"
good_config >/etc/quorvalin/quorvalin.yaml
systemctl reset-failed quorvalin.service
systemctl start quorvalin.service
wait_for 10 systemctl -q is-active quorvalin.service || bad "quorvalin.service did not come back"

echo "==> a service that closes idle connections"
# A poll every two seconds over TLS, each finding the connection it kept from
# the last one closed by the service: each must replace it quietly.
good_config | sed 's/^poll_interval: 1h$/poll_interval: 2s/' >/etc/quorvalin/quorvalin.yaml
sleep 1
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart quorvalin.service
recent() { journalctl -o cat -u quorvalin.service --since "$since"; }
thirteen_polls() { [ "$(recent | grep -c '"msg":"poll finished"')" -ge 13 ]; }
if wait_for 60 thirteen_polls; then
  ok "13 polls, 2 s apart, on connections the service closed"
else
  bad "only $(recent | grep -c '"msg":"poll finished"') polls finished"
fi
if recent | grep -q '"level":"ERROR"'; then
  bad "error records on closed connections:"
  recent | grep '"level":"ERROR"' | head -3 | sed 's/^/    /'
else
  ok "no error record in $(recent | grep -c '"msg":"poll finished"') polls"
fi
good_config >/etc/quorvalin/quorvalin.yaml
systemctl restart quorvalin.service

echo "==> watchdog"
# A short watchdog for the check; no core dump of the aborted daemon.
printf '[Service]\nWatchdogSec=3s\nRestartSec=1s\nLimitCORE=0\n' \
  >/etc/systemd/system/quorvalin.service.d/watchdog-check.conf
systemctl daemon-reload
systemctl restart quorvalin.service
wait_for 30 status_is_poll || bad "no status line after the restart"
before=$(prop quorvalin.service MainPID)
# Three watchdog periods of waiting for the next poll: pings keep it alive.
sleep 9
[ "$(prop quorvalin.service MainPID)" = "$before" ] && ok "a waiting daemon outlives three watchdog periods" ||
  bad "the waiting daemon was replaced ($before -> $(prop quorvalin.service MainPID))"
systemctl kill -s STOP quorvalin.service
restarted() { local p; p=$(prop quorvalin.service MainPID); [ "$p" != 0 ] && [ "$p" != "$before" ] && systemctl -q is-active quorvalin.service; }
if wait_for 30 restarted; then
  ok "a stopped daemon was aborted by the watchdog and restarted ($before -> $(prop quorvalin.service MainPID))"
else
  bad "after SIGSTOP: $(prop quorvalin.service ActiveState)/$(prop quorvalin.service SubState), pid $(prop quorvalin.service MainPID)"
fi
journalctl -u quorvalin.service | grep -q 'Watchdog timeout' && ok "systemd logged the watchdog timeout" ||
  bad "no watchdog timeout in the journal"
rm /etc/systemd/system/quorvalin.service.d/watchdog-check.conf
systemctl daemon-reload

echo "==> journal priorities"
# An entry the service does not know: its poll logs an ERROR record among
# INFO ones.
{
  good_config
  printf '  - name: unknown-entry\n    path:\n      full: /etc/ssl/quorvalin/unknown.pem\n'
} >/etc/quorvalin/quorvalin.yaml
systemctl restart quorvalin.service
pid=$(prop quorvalin.service MainPID)
journal_pid_has() { journalctl -o cat "_PID=$pid" | grep -qF -- "$1"; }
wait_for 30 journal_pid_has '"msg":"error"' || bad "no error record from the daemon"
wait_for 10 journal_pid_has '"msg":"poll failed"' || bad "no poll failed record from the daemon"
journalctl --sync 2>/dev/null || true
errs=$(journalctl -o cat -p err "_PID=$pid")
all=$(journalctl -o cat "_PID=$pid")
echo "$errs" | sed 's/^/    -p err: /'
if [ -n "$errs" ] && ! grep -qv '"level":"ERROR"' <<<"$errs" && grep -q '"msg":"error"' <<<"$errs"; then
  ok "journalctl -p err lists the error records and nothing else"
else
  bad "journalctl -p err lists other records or none"
fi
grep -q '"level":"INFO"' <<<"$all" && ok "the INFO records are in the journal at a lower priority" ||
  bad "no INFO record in the journal"
if python3 -c '
import json, sys
for line in sys.stdin.read().splitlines():
    rec = json.loads(line)
    assert line.startswith("{\"time\":"), line
' <<<"$all"; then
  ok "journalctl -o cat shows each record as the bare JSON line"
else
  bad "journalctl -o cat shows lines that are not the bare JSON records"
fi
priorities=$(journalctl -o json "_PID=$pid" | python3 -c '
import json, sys
seen = set()
for line in sys.stdin:
    entry = json.loads(line)
    seen.add((json.loads(entry["MESSAGE"])["level"], entry["PRIORITY"]))
print(" ".join("%s=%s" % p for p in sorted(seen)))')
[ "$priorities" = "ERROR=3 INFO=6" ] && ok "records filed by level: $priorities" || bad "records filed by level: $priorities"
good_config >/etc/quorvalin/quorvalin.yaml
systemctl restart quorvalin.service

echo "==> upgrade"
systemctl enable quorvalin.service 2>/dev/null
before=$(prop quorvalin.service MainPID)
dpkg -i "$deb" >/tmp/dpkg-upgrade.log 2>&1 || { cat /tmp/dpkg-upgrade.log; bad "reinstalling the package failed"; }
wait_for 10 systemctl -q is-active quorvalin.service
after=$(prop quorvalin.service MainPID)
[ "$(systemctl is-enabled quorvalin.service)" = enabled ] && ok "the upgrade kept quorvalin.service enabled" ||
  bad "after the upgrade quorvalin.service is $(systemctl is-enabled quorvalin.service)"
[ "$after" != "$before" ] && [ "$after" != 0 ] && ok "the upgrade restarted the daemon ($before -> $after)" ||
  bad "the upgrade did not restart the daemon ($before -> $after)"

echo "==> timer"
systemctl start quorvalin-once.timer
wait_for 10 prop_is quorvalin.service ActiveState inactive &&
  ok "starting the timer stopped the loop service" || bad "loop service still $(prop quorvalin.service ActiveState)"
next=$(prop quorvalin-once.timer NextElapseUSecRealtime)
[ -n "$next" ] && ok "the timer elapses next at $next" || bad "the timer has no next elapse"
rm -f /run/web-test.events
# From here on web is also served over TLS, by a unit that loads the file when
# it starts, and verified there after each deploy.
cat >/etc/systemd/system/tls-test.service <<'UNIT'
[Service]
ExecStart=/usr/bin/openssl s_server -accept 127.0.0.1:8443 -cert /etc/ssl/quorvalin/web.pem -www -quiet
UNIT
systemctl daemon-reload
systemctl start tls-test.service
web_extra='      - name: tls-test.service
        action: restart
    verify:
      connect: 127.0.0.1:8443'
good_config >/etc/quorvalin/quorvalin.yaml
# Once mode with an entry changed on the service: the poll deploys it.
python3 - "$url" "$token" <<'PY'
import ssl, sys, urllib.request
url, token = sys.argv[1:]
req = urllib.request.Request(url + "/admin/rotate/web", data=b"", method="POST",
                             headers={"X-Quorvalin-Token": token})
urllib.request.urlopen(req, context=ssl.create_default_context(cafile="/etc/quorvalin/ca.pem")).read()
PY
if systemctl start quorvalin-once.service; then
  ok "quorvalin-once.service ran: $(prop quorvalin-once.service Result)"
  case $(prop quorvalin-once.service StatusText) in
    "polled 2 entries at "*"Z: 1 updated, 0 failed") ok "its status line: $(prop quorvalin-once.service StatusText)" ;;
    *) bad "once mode's status line: '$(prop quorvalin-once.service StatusText)'" ;;
  esac
else
  bad "quorvalin-once.service failed"
  journalctl -o cat -u quorvalin-once.service | sed 's/^/    /'
fi
grep -qx reload /run/web-test.events && ok "once mode reloaded web-test.service" || bad "once mode did not reload web-test.service"
journal_has quorvalin-once.service '"msg":"served certificate verified"' &&
  ok "the once run verified what 127.0.0.1:8443 serves" || bad "no \"served certificate verified\" record"

echo "==> metrics under their own unit"
# The metrics unit has no network (AF_UNIX only, IPAddressDeny=any): the
# probe series come from what the daemon recorded after its deploy.
prom=/var/lib/prometheus/node-exporter/quorvalin.prom
mkdir -p /var/lib/prometheus/node-exporter
if systemctl start quorvalinctl-metrics.service; then
  ok "quorvalinctl-metrics.service ran"
else
  bad "quorvalinctl-metrics.service failed"
  journalctl -o cat -u quorvalinctl-metrics.service | sed 's/^/    /'
fi
for sample in 'quorvalin_certificate_probe_success{entry="web",name="web"} 1' \
  'quorvalin_certificate_served_matches{entry="web",name="web"} 1'; do
  grep -qxF "$sample" "$prom" && ok "the textfile has $sample" || bad "the textfile lacks $sample"
done
age=$(sed -n 's/^quorvalin_certificate_probe_age_seconds{entry="web",name="web"} //p' "$prom")
[ -n "$age" ] && [ "$age" -lt 600 ] && ok "the probe's age: ${age}s" || bad "the probe's age: '$age'"
grep -q 'entry="mail".*probe' "$prom" && bad "mail, without verify.connect, has probe series"

echo "==> status for an unprivileged check user"
useradd --system --no-create-home checker
sed 's/^nagios /checker /' /usr/share/quorvalin/sudoers-status.example >/tmp/quorvalin-status
if visudo -cf /tmp/quorvalin-status >/dev/null && install -m 0440 /tmp/quorvalin-status /etc/sudoers.d/quorvalin-status; then
  ok "the sudoers example installs"
else
  bad "the sudoers example does not install"
fi
out=$(runuser -u checker -- /usr/bin/quorvalinctl status 2>/dev/null)
rc=$?
[ $rc = 3 ] && ok "as itself the check user gets UNKNOWN: $out" || bad "status as the check user: exit $rc, $out"
# Standard error apart: sudo may warn that it cannot resolve the host name.
out=$(runuser -u checker -- sudo -n /usr/bin/quorvalinctl status 2>/tmp/sudo-status.err)
rc=$?
case "$rc $out" in
  "0 QUORVALIN OK"* | "1 QUORVALIN WARNING"*) ok "through sudo: exit $rc, $(head -1 <<<"$out")" ;;
  *) bad "status through sudo: exit $rc"; sed 's/^/    /' <<<"$out" /tmp/sudo-status.err ;;
esac
out=$(runuser -u checker -- sudo -n /usr/bin/quorvalinctl status --config /etc/shadow 2>&1)
rc=$?
[ $rc != 0 ] && grep -v 'unable to resolve host' <<<"$out" | grep -q '^sudo: ' && ok "sudo refuses other arguments" ||
  bad "sudo let the check user run: quorvalinctl status --config /etc/shadow (exit $rc)"

out=$(runuser -u checker -- sudo -n /usr/bin/quorvalinctl status --warn 30 --crit 14 --no-probe 2>/tmp/sudo-status.err)
rc=$?
case "$rc $out" in
  "0 QUORVALIN OK"* | "1 QUORVALIN WARNING"* | "2 QUORVALIN CRITICAL"*) ok "through sudo with thresholds: exit $rc" ;;
  *) bad "status --warn 30 --crit 14 through sudo: exit $rc"; sed 's/^/    /' <<<"$out" /tmp/sudo-status.err ;;
esac

echo "==> the environment file as systemd reads it"
# For each way of writing SSL_CERT_FILE, what systemd's EnvironmentFile=
# makes of it (a transient unit prints the variable) decides whether plan,
# which reads the file itself, reaches the service through the private CA;
# and check warns exactly when systemd leaves the variable unset.
cp /etc/default/quorvalin /tmp/default-quorvalin.saved
ca=/etc/quorvalin/ca.pem
n=0
while IFS= read -r -d '' form; do
  n=$((n + 1))
  printf '%b' "$form" >/etc/default/quorvalin
  shown=$(printf '%q' "$(cat /etc/default/quorvalin)")
  if sd=$(systemd-run --quiet --wait --pipe --unit "qvl-env-$n" -p EnvironmentFile=-/etc/default/quorvalin \
    /usr/bin/printenv SSL_CERT_FILE 2>/dev/null); then set=1; else set=0; sd=""; fi
  env -u SSL_CERT_FILE /usr/bin/quorvalinctl plan >/dev/null 2>&1
  plan=$?
  if [ "$sd" = "$ca" ]; then want=0; else want=1; fi
  [ $plan = $want ] && ok "plan agrees with systemd on $shown (SSL_CERT_FILE '${sd}')" ||
    bad "plan exits $plan on $shown, where systemd sets SSL_CERT_FILE to '${sd}' (set: $set)"
  warned=$(/usr/bin/quorvalinctl check --json 2>/dev/null |
    python3 -c 'import json, sys; print(sum(f["key"] == "/etc/default/quorvalin" for f in json.load(sys.stdin)["findings"]))')
  if [ $set = 0 ]; then [ "$warned" -ge 1 ]; else [ "$warned" = 0 ]; fi &&
    ok "check: $warned warnings on $shown" || bad "check gives $warned warnings on $shown, systemd set: $set"
done < <(printf '%s\0' \
  "SSL_CERT_FILE=$ca\n" \
  "export SSL_CERT_FILE=$ca\n" \
  "SSL_CERT_FILE=\"$ca\"\n" \
  "  SSL_CERT_FILE = '$ca'  \n" \
  "SSL_CERT_FILE=/etc/quor\\\\\nvalin/ca.pem\n" \
  "SSL_CERT_FILE=\"/etc/quorvalin/\"ca.pem\n" \
  "SSL_CERT_FILE=$ca # the private CA\n" \
  "SSL_CERT_FILE=$ca\r\n" \
  "SSL-CERT-FILE=$ca\n" \
  "# the CA \\\\\nSSL_CERT_FILE=$ca\n" \
  "SSL_CERT_FILE\n")
cp /tmp/default-quorvalin.saved /etc/default/quorvalin

echo "==> a wrong agent token in the loop unit"
# The daemon's record of its polls: the loop polls every 4 s, so status's
# threshold is 12 s. A poll with the right token first, then the token
# revoked: WARNING after the first failed poll, CRITICAL once the last
# success is 12 s old, and the metrics unit's series fire the shipped
# polls-failing alert.
systemctl stop quorvalin-once.timer
good_config | sed 's/^poll_interval: 1h$/poll_interval: 4s/' >/etc/quorvalin/quorvalin.yaml
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart quorvalin.service
recent() { journalctl -o cat -u quorvalin.service --since "$since"; }
polled_ok() { recent | grep -q '"msg":"poll finished","unchanged":2'; }
wait_for 30 polled_ok || bad "no unchanged poll with the right token"
good_config | sed -e 's/^poll_interval: 1h$/poll_interval: 4s/' -e "s/^  agent_token: .*/  agent_token: revoked-token/" \
  >/etc/quorvalin/quorvalin.yaml
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart quorvalin.service
failed_poll() { recent | grep -q '"msg":"poll failed"'; }
wait_for 30 failed_poll || bad "no failed poll with a wrong token"
out=$(/usr/bin/quorvalinctl status --no-probe 2>&1)
rc=$?
if [ $rc = 1 ] && grep -q '^QUORVALIN WARNING' <<<"$out" && grep -q 'last poll failed: ssl "web": GET .*status=401' <<<"$out"; then
  ok "after the first failed poll status is WARNING with the daemon's text"
else
  bad "status after the first failed poll: exit $rc"; sed 's/^/    /' <<<"$out"
fi
critical() { /usr/bin/quorvalinctl status --no-probe >/tmp/status-critical.out 2>&1; [ $? = 2 ]; }
if wait_for 30 critical && grep -q 'no successful poll for longer than the threshold' /tmp/status-critical.out; then
  ok "past the threshold status is CRITICAL: $(head -1 /tmp/status-critical.out)"
else
  bad "status past the threshold:"; sed 's/^/    /' /tmp/status-critical.out
fi
grep -q 'revoked-token' /tmp/status-critical.out /var/lib/quorvalin/state.json.polls && bad "the token is in the record or status"
if systemctl start quorvalinctl-metrics.service; then
  for sample in 'quorvalin_entry_last_poll_failed{entry="web",name="web"} 1' \
    'quorvalin_entry_last_poll_failed{entry="mail",name="mail"} 1'; do
    grep -qxF "$sample" "$prom" && ok "the textfile has $sample" || bad "the textfile lacks $sample"
  done
else
  bad "quorvalinctl-metrics.service failed"
  journalctl -o cat -u quorvalinctl-metrics.service | sed 's/^/    /'
fi
# The textfile's own samples, held for half an hour, into promtool: the
# shipped polls-failing alert fires for each entry.
if command -v promtool >/dev/null; then
  python3 - "$prom" /usr/share/quorvalin/quorvalin.rules.yml >/tmp/polls-failing-test.yml <<'PY'
import json, re, sys
prom, rules = sys.argv[1:]
text = open(rules).read()
rule = text[text.index("- alert: QuorvalinPollsFailing"):]
rule = rule[:rule.index("- alert:", 1)]
summary = re.search(r'summary: "(.*)"', rule).group(1)
folded = rule[rule.index("description: >-") + len("description: >-"):]
description = " ".join(line.strip() for line in folded.strip().splitlines())
series, alerts = [], []
for line in open(prom):
    m = re.match(r'^quorvalin_entry_last_poll_failed\{entry="([^"]*)",name="([^"]*)"\} ([01])$', line.strip())
    if not m:
        continue
    entry, name, value = m.groups()
    series.append({"series": 'quorvalin_entry_last_poll_failed{instance="host",entry="%s",name="%s"}' % (entry, name),
                   "values": "%sx30" % value})
    if value == "1":
        fill = lambda t: t.replace("{{ $labels.entry }}", entry).replace("{{ $labels.name }}", name).replace(
            "{{ $labels.instance }}", "host")
        alerts.append({"exp_labels": {"severity": "warning", "instance": "host", "entry": entry, "name": name},
                       "exp_annotations": {"summary": fill(summary), "description": fill(description)}})
print(json.dumps({"rule_files": [rules], "evaluation_interval": "1m",
                  "tests": [{"interval": "1m", "input_series": series,
                             "alert_rule_test": [{"eval_time": "20m", "alertname": "QuorvalinPollsFailing",
                                                  "exp_alerts": alerts}]}]}, indent=1))
PY
  if grep -q '"entry": "web"' /tmp/polls-failing-test.yml && promtool test rules /tmp/polls-failing-test.yml >/tmp/promtool.out 2>&1; then
    ok "the textfile's series fire QuorvalinPollsFailing"
  else
    bad "promtool on the textfile's series:"; sed 's/^/    /' /tmp/polls-failing-test.yml /tmp/promtool.out
  fi
else
  echo "NOT TESTED: promtool is not installed"
fi
good_config >/etc/quorvalin/quorvalin.yaml
systemctl stop quorvalin.service

echo "==> remove and purge"
systemctl stop quorvalin-once.timer
systemctl enable --now quorvalinctl-metrics.timer 2>/dev/null
systemctl -q is-active quorvalinctl-metrics.timer || bad "the metrics timer did not start"
dpkg --remove quorvalin >/tmp/dpkg-remove.log 2>&1 || { cat /tmp/dpkg-remove.log; bad "dpkg --remove failed"; }
systemctl -q is-active quorvalinctl-metrics.timer && bad "the metrics timer runs after remove" ||
  ok "remove stopped the metrics timer"
[ ! -e /etc/systemd/system/timers.target.wants/quorvalinctl-metrics.timer ] &&
  ok "remove disabled the metrics timer" || bad "the metrics timer is still enabled after remove"
[ ! -e "$prom" ] && ok "remove deleted $prom" || bad "$prom survived remove"
dpkg --purge quorvalin >/tmp/dpkg-purge.log 2>&1 || { cat /tmp/dpkg-purge.log; bad "dpkg --purge failed"; }
[ ! -e /var/lib/quorvalin ] && ok "purge removed /var/lib/quorvalin" || bad "/var/lib/quorvalin survived purge"
[ -f /etc/quorvalin/quorvalin.yaml ] && ok "purge kept the operator's quorvalin.yaml" || bad "purge removed quorvalin.yaml"
[ ! -e /lib/systemd/system/quorvalin.service ] && ok "the units are gone" || bad "units survived purge"

exit $fail
