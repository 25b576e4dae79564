#!/bin/bash
# A board's part of the Debian stage, run by systemd at boot of the armhf
# system (192.0.2.2, 2001:db8::2) and of the arm64 one (192.0.2.3,
# 2001:db8::3; /root/netkit-link has the board's own): the board's package
# installed with dpkg, its tools used by the user tester against the i386
# host (192.0.2.1, 2001:db8::1, and its link-local address), purged
# again; then the same on a file system without extended attributes,
# where the prober is setuid root instead of holding the capability (the
# host waits for each board's client there too).
# Either way, while it looks a name up, the prober holds the same: the
# user's ids and CAP_NET_RAW alone.
. /root/common.sh
host4=192.0.2.1 host6=2001:db8::1 hostll=fe80::5054:ff:fe00:201
deb=/root/netkit.deb prog=/usr/lib/netkit/ping

install() {
  run dpkg -i "$deb"
  run dpkg-query -W -f '${Status}\n' netkit
  want 'install ok installed'
  run getcap "$prog"
  want "$prog cap_net_raw=ep"
  run stat -c '%A %U %n' "$prog"
  want "-rwxr-xr-x root $prog"
  dpkg -L netkit >/run/netkit-files
}

# Nothing of the package stays: no file, no directory of its own, no
# record in dpkg's database, no capability.
purge() {
  run dpkg --purge netkit
  if run dpkg -L netkit; then fail "dpkg still lists netkit"; fi
  want "dpkg-query: package 'netkit' is not installed.*"
}
leftovers() {
  local f
  while read -r f; do
    case $f in /usr/lib/netkit | /usr/share/doc/netkit) ;; *) [ -d "$f" ] && [ ! -L "$f" ] && continue ;; esac
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there"
  done </run/netkit-files
  [ ! -e /etc/systemd/system/netkit-server.service ] || fail "the unit is still masked"
  run getcap "$prog"
  want "$prog \\(No such file or directory\\)"
  echo "none of the package's $(wc -l </run/netkit-files) paths is left"
}
gone() { purge; leftovers; }

network() { link $(cat /root/netkit-link); }
# The host brings its link up once its server runs.
host_up() {
  as netkit-ping -n -w 300 -c 1 "$host4"
  want "[0-9]+ packets transmitted, 1 packets received, .*"
}
ping4() { as netkit-ping -c 3 "$host4"; replies 3 "$host4"; }
ping6() { as netkit-ping -6 -c 3 "$hostll%eth0"; replies 3 "$hostll%eth0"; }
pages() {
  local p name
  for p in 8/netkit-ping 8/netkit-server 1/netkit-client; do
    name=${p#*/}
    show=4 as man "${p%/*}" "$name"
    want "${name^^}\\(${p%/*}\\) .*"
    want NAME
    want " +$name .*"
  done
}
client4() { as netkit-client "$host4"; client_lines; }
client6() { as netkit-client "$host6"; client_lines; }

# While the prober, run by tester, waits for a name server that never
# answers (an address of the link that nobody has), it holds what the
# capability copy holds: tester's ids, real, effective and saved, and
# CAP_NET_RAW alone permitted, none effective.
lookup() {
  local pid u g status
  u=$(id -u tester) g=$(id -g tester)
  [ ! -e /etc/resolv.conf ] || mv /etc/resolv.conf /run/resolv.conf.kept
  printf 'nameserver 192.0.2.9\noptions timeout:5 attempts:1\n' >/etc/resolv.conf
  echo "\$ netkit-ping -c 1 board.test &"
  setpriv --reuid=tester --regid=tester --init-groups netkit-ping -c 1 board.test >/run/lookup.out 2>&1 &
  pid=$!
  sleep 1
  status=$(grep -E '^(Name|Uid|Gid|Cap(Inh|Prm|Eff|Amb)):' "/proc/$pid/status" 2>&1 || true)
  wait $pid || true
  rm /etc/resolv.conf
  [ ! -e /run/resolv.conf.kept ] || mv /run/resolv.conf.kept /etc/resolv.conf
  run cat /run/lookup.out
  want "ping: unknown host board.test"
  printf '%s\n' "$status"
  out=$status
  want "Uid:	$u	$u	$u	$u"
  want "Gid:	$g	$g	$g	$g"
  want "CapPrm:	0000000000002000"
  local c
  for c in CapInh CapEff CapAmb; do want "$c:	0000000000000000"; done
}
fallback() {
  mkdir /usr/lib/netkit
  mount -t ramfs -o mode=755 ramfs /usr/lib/netkit
  run stat -f -c '%T' /usr/lib/netkit
  run dpkg -i "$deb"
  want "netkit: cannot give $prog the capability cap_net_raw \(no setcap, or a file system without capabilities\): making it setuid root instead"
  run stat -c '%A %U %n' "$prog"
  want "-rwsr-xr-x root $prog"
  run getcap "$prog"
  [ -z "$out" ] || fail "the setuid prober has a capability too"
  as netkit-ping -c 2 "$host4"
  replies 2 "$host4"
  # One of the host's last clients: it waits for those of both boards.
  as netkit-client "$host4"
  client_lines
  dpkg -L netkit >/run/netkit-files
}
# (dpkg warns that it cannot remove the mount point.)
fallback_gone() {
  purge
  umount /usr/lib/netkit
  rmdir /usr/lib/netkit
  leftovers
}

step install install
step network network
step man pages
step wait-host host_up
step ping ping4
step ping6-ll ping6
step privs lookup
step client client4
step client6 client6
step purge gone
step setuid fallback
step privs-setuid lookup
step purge-setuid fallback_gone
say "done $([ $failed -eq 0 ] && echo pass || echo FAIL)"
