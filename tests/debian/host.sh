#!/bin/bash
# The host's part of the Debian stage, run by systemd at boot of the i386
# system (192.0.2.1, 2001:db8::1): the i386 package installed with dpkg, its
# server's unit disabled until systemctl enable --now starts it as the
# system user _netkit with no capability, and again when it ends; then the
# link comes up and the boards' clients are served; the journal shows the
# server's lines. Last, an upgrade restarts it, and a purge stops it and
# takes its unit away.
. /root/common.sh
deb=/root/netkit.deb unit=netkit-server.service
# Each board's clients: two with the capability, one with setuid.
exchanges=$((3 * $(cat /root/netkit-boards)))

install() {
  run dpkg -i "$deb"
  run dpkg-query -W -f '${Status}\n' netkit
  want 'install ok installed'
}
disabled() {
  run systemctl is-enabled "$unit" || true
  want disabled
  run systemctl is-active "$unit" || true
  want inactive
  run getent passwd _netkit
  want "_netkit:x:[0-9]+:[0-9]+:netkit exchange server,,,:/nonexistent:/usr/sbin/nologin"
  local uid
  uid=$(id -u _netkit)
  [ "$uid" -lt 1000 ] || fail "_netkit is not a system user (uid $uid)"
  run id _netkit
}
enable() {
  run systemctl enable --now "$unit"
  run systemctl is-active "$unit"
  want active
}
# The server's identity, from the kernel's view of its process.
identity() {
  local pid uid
  pid=$(systemctl show -p MainPID --value "$unit")
  [ "$pid" -gt 0 ] || fail "no main process"
  uid=$(id -u _netkit)
  run grep -E '^(Name|Uid|Gid|Groups|Cap[A-Za-z]+|NoNewPrivs):' "/proc/$pid/status"
  want "Name:	server"
  want "Uid:	$uid	$uid	$uid	$uid"
  want "Gid:	$(id -g _netkit)	$(id -g _netkit)	$(id -g _netkit)	$(id -g _netkit)"
  want "Groups:	($(id -g _netkit) )?"
  local c
  for c in CapInh CapPrm CapEff CapBnd CapAmb; do want "$c:	0000000000000000"; done
  want "NoNewPrivs:	1"
}
# The server ended by a signal comes back.
restart() {
  local pid new i
  pid=$(systemctl show -p MainPID --value "$unit")
  run kill -TERM "$pid"
  for i in $(seq 150); do
    new=$(systemctl show -p MainPID --value "$unit")
    [ "$new" -gt 0 ] && [ "$new" != "$pid" ] && systemctl -q is-active "$unit" && break
    sleep 0.1
  done
  run systemctl show -p NRestarts -p ActiveState -p SubState "$unit"
  want NRestarts=1
  want ActiveState=active
  [ "$new" != "$pid" ] || fail "no new server"
  echo "the server $pid ended; systemd started $new"
}
network() { link $(cat /root/netkit-link); }
# The boards' clients, each an exchange the journal records.
served() {
  local i n=0
  for i in $(seq 600); do
    n=$(journalctl -q -u "$unit" -o cat | grep -c '^SERVER: Processed data packet sent to Client\.$' || true)
    [ "$n" -ge "$exchanges" ] && break
    sleep 0.5
  done
  run journalctl -q -u "$unit" --no-hostname -o short-monotonic
  out=$(journalctl -q -u "$unit" -o cat | grep '^SERVER: ' || true)
  # (The journal keeps a line without its trailing blank.)
  local expect="SERVER: Starting Server program ...
SERVER: Ready to accept client requests on port 8000"
  expect="$expect
$expect"
  for i in $(seq "$exchanges"); do
    expect="$expect
SERVER: A Client Packet has arrived.
SERVER: Processed data packet sent to Client."
  done
  [ "$out" = "$expect" ] || fail "the server's lines are not two starts and $exchanges exchanges: $out"
  echo "$exchanges exchanges served"
}
# An upgrade (here the same version again) keeps the unit enabled and
# restarts the running server.
upgrade() {
  local pid new
  pid=$(systemctl show -p MainPID --value "$unit")
  run dpkg -i "$deb"
  run systemctl is-enabled "$unit"
  want enabled
  new=$(systemctl show -p MainPID --value "$unit")
  run systemctl is-active "$unit"
  want active
  [ "$new" -gt 0 ] && [ "$new" != "$pid" ] || fail "the server $pid was not restarted"
  echo "the server $pid was restarted as $new"
}
purge() {
  run dpkg --purge netkit
  run systemctl is-active "$unit" || true
  want inactive
  local f
  for f in /usr/lib/systemd/system/$unit /etc/systemd/system/multi-user.target.wants/$unit \
           /etc/systemd/system/$unit; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there"
  done
  run getent passwd _netkit
}

step install install
step disabled disabled
step enable enable
step identity identity
step restart restart
step network network
say "host ready"
step served served
step upgrade upgrade
step purge purge
say "done $([ $failed -eq 0 ] && echo pass || echo FAIL)"
