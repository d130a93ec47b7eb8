#!/usr/bin/env bash
# Boots this machine's own system under a real systemd, in a container that
# changes nothing on the machine. Run by container.py inside a private mount
# namespace of its own (unshare --mount --propagation private), so that
# every mount below vanishes with this script.
#
# Usage: boot.sh BASE SHARE PROGRAM [KERNEL-ARG...]
#   BASE     an empty directory: a tmpfs there holds the container's root,
#            an overlay whose lower layer is the machine's own / and whose
#            changes stay on the tmpfs
#   SHARE    a directory of the test's, bound at /srv/tavel in the container
#   PROGRAM  the executable installed as /usr/local/bin/tavel-connect
#   KERNEL-ARG  passed to the container's systemd (systemd.mask=...)
#
# A reboot inside the container (nspawn exits with 133) boots it again on
# the same overlay; a poweroff ends the script.
set -euo pipefail
base=$1 share=$2 program=$3
shift 3

mount -t tmpfs -o size=4g,mode=0755 tavel-system "$base"
mkdir -p "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root

# The container starts as a machine on which tavel-connect was never set up,
# whatever this one holds.
rm -rf "$root/etc/morrik-tavel-connect.json" "$root/var/lib/tavel-connect" \
  "$root"/etc/systemd/system/tavel-connect* "$root"/etc/systemd/system/*/tavel-connect* \
  "$root/var/log/journal"/*
install -m 0755 "$program" "$root/usr/local/bin/tavel-connect"
mkdir -p "$root/srv/tavel"
systemd-id128 new >"$root/etc/machine-id"

# A network of its own (a loopback only) that outlives a reboot inside, so
# that a receiver listening there is still reached after it.
unshare --net -- sleep infinity &
net_holder=$!
trap 'kill $net_holder 2>/dev/null' EXIT
for _ in $(seq 100); do
  [[ $(readlink /proc/$net_holder/ns/net) != $(readlink /proc/self/ns/net) ]] && break
  sleep 0.01
done
nsenter --net=/proc/$net_holder/ns/net -- ip link set lo up

# nspawn keeps its own records under /run/systemd; the machine's stay alone.
mount -t tmpfs -o mode=0755 tavel-run-systemd /run/systemd
mkdir -p /run/systemd/nspawn

while :; do
  status=0
  systemd-nspawn --directory="$root" --network-namespace-path=/proc/$net_holder/ns/net \
    --register=no --keep-unit \
    --console=passive --bind="$share:/srv/tavel" --boot "$@" || status=$?
  ((status == 133)) || exit "$status"
done
