#!/usr/bin/env bash
# Boots a real systemd as PID 1 in fresh mount, PID, network, UTS, IPC and
# cgroup namespaces, on an overlay of the host's root whose changes live in
# memory, and runs systemd_scenario.sh in it: the package's units under the
# manager they are written for. Nothing it does reaches the host: the host's
# services, timers and early-boot jobs are left out of the throw-away system,
# /proc/sys and /sys are read-only there, and its network has only loopback.
#   systemd_boot_check.sh DEB CERTSVC WORKDIR [HOST_SEED]
# The throw-away system starts from an empty /etc/quorvalin, /var/lib/quorvalin,
# /etc/ssl/quorvalin, /etc/default/quorvalin and no quorvalin unit files,
# drop-ins or package of its own, whatever the host holds: a deployed host
# building its next package gets the same check as a clean one. HOST_SEED, a
# folder laid over the root before that clean-up, stands in for such a host.
# Needs root (namespaces, overlayfs). Everything ends with the namespaces.
set -euo pipefail
deb=$(realpath "$1")
certsvc=$(realpath "$2")
work=$(realpath -m "$3")
seed=${4:+$(realpath "$4")}
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "systemd boot check skipped: it needs root"
  exit 0
fi

rm -rf "$work"
mkdir -p "$work/ovl"
cat >"$work/inner.sh" <<INNER
#!/bin/bash
set -euo pipefail
base=$work/ovl
mount -t tmpfs tmpfs "\$base"
mkdir -p "\$base/upper" "\$base/work" "\$base/root"
m=\$base/root
mount -t overlay overlay -o "lowerdir=/,upperdir=\$base/upper,workdir=\$base/work" "\$m"
mount -t proc proc "\$m/proc"
mount --bind "\$m/proc/sys" "\$m/proc/sys"
mount -o remount,bind,ro "\$m/proc/sys"
mount -t sysfs -o ro sysfs "\$m/sys"
mount -t cgroup2 cgroup2 "\$m/sys/fs/cgroup"
mount --rbind /dev "\$m/dev"
mount -t tmpfs tmpfs "\$m/run"
mount -t tmpfs tmpfs "\$m/tmp"
ip link set lo up
if [ -n "$seed" ]; then cp -a "$seed/." "\$m/"; fi
# Nothing of a quorvalin the host runs: its package, configuration, state,
# certificates and units.
if chroot "\$m" dpkg-query -W -f='\${db:Status-Status}' quorvalin 2>/dev/null | grep -qv '^not-installed\$'; then
  chroot "\$m" dpkg --purge --force-all quorvalin >/dev/null 2>&1 || true
fi
rm -rf "\$m/etc/quorvalin" "\$m/var/lib/quorvalin" "\$m/etc/ssl/quorvalin" "\$m/etc/default/quorvalin" \
  "\$m"/etc/systemd/system/quorvalin* "\$m"/usr/local/lib/systemd/system/quorvalin* \
  "\$m/etc/sudoers.d/quorvalin-status" "\$m/var/lib/prometheus/node-exporter/quorvalin.prom"
# Only the journal and what the scenario starts: no host services, timers or
# early-boot jobs (those would touch the shared kernel).
rm -rf "\$m"/etc/systemd/system/*.wants "\$m/lib/systemd/system/timers.target.wants" \
  "\$m/lib/systemd/system/multi-user.target.wants"
for w in "\$m"/lib/systemd/system/sysinit.target.wants/*; do
  case \$(basename "\$w") in systemd-journald.service | systemd-journal-flush.service) ;; *) rm -f "\$w" ;; esac
done
printf '[Unit]\nDescription=boot check\nRequires=basic.target\nAfter=basic.target\n' \
  >"\$m/etc/systemd/system/boot-check.target"
echo quorvalin-boot-check >"\$m/etc/hostname"
exec env -i container=quorvalin-boot-check PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  chroot "\$m" /lib/systemd/systemd --unit=boot-check.target
INNER
chmod 0755 "$work/inner.sh"

unshare --mount --pid --net --uts --ipc --cgroup --fork --propagation private "$work/inner.sh" \
  >"$work/boot.log" 2>&1 &
unshare_pid=$!
init=""
cleanup() {
  # Killing PID 1 of the namespace ends every process in it, and with the
  # last one the mounts go.
  [ -n "$init" ] && kill -KILL "$init" 2>/dev/null
  wait "$unshare_pid" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  init=$(pgrep -P "$unshare_pid" -x systemd || true)
  [ -n "$init" ] && break
  kill -0 "$unshare_pid" 2>/dev/null || { cat "$work/boot.log"; echo "FAIL: the namespace did not come up"; exit 1; }
  sleep 0.1
done
[ -n "$init" ] || { echo "FAIL: systemd did not start"; exit 1; }
inside() { nsenter -t "$init" -m -p -n -u -i -C -r -w "$@"; }
state=""
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
echo "systemd $(inside systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') in the boot check is $state"
case $state in running | degraded) ;; *) echo "FAIL: systemd did not finish booting"; exit 1 ;; esac

cp "$deb" "/proc/$init/root/tmp/quorvalin.deb"
cp "$certsvc" "/proc/$init/root/tmp/certsvc"
cp "$here/systemd_scenario.sh" "/proc/$init/root/tmp/systemd_scenario.sh"
inside bash /tmp/systemd_scenario.sh /tmp/quorvalin.deb /tmp/certsvc
