#!/bin/bash
# The host's part of the Debian stage, run by systemd at boot of the i386
# system (192.0.2.1, 2001:db8::1): the i386 package installed with dpkg
# (made under umask 077, its files of their standard modes all the same),
# its server's units disabled until systemctl enable --now starts the
# socket that holds port 8000 and the server on it as the system user
# _netkit with no capability, hardened to an exposure of 2.0 or less; the
# server back when it ends, and the port held meanwhile: a local user
# cannot take it, and the next client is served. Then the link comes up and
# the boards' clients are served; the journal shows the server's lines.
# Killed again and again, the server comes back every time. Last, an
# upgrade restarts it, and a purge stops it, frees the port and takes its
# units away.
. /root/common.sh
deb=/root/netkit.deb unit=netkit-server.service socket=netkit-server.socket
# The host's own two clients while the server was gone, then each board's:
# two with the capability, one with setuid.
exchanges=$((2 + 3 * $(cat /root/netkit-boards)))

install() {
  run dpkg -i "$deb"
  run dpkg-query -W -f '${Status}\n' netkit
  want 'install ok installed'
  local d=/usr/lib/systemd/system
  run stat -c '%A %U %n' /usr/lib/netkit /usr/lib/netkit/server $d/$unit $d/$socket
  want "drwxr-xr-x root /usr/lib/netkit"
  want "-rwxr-xr-x root /usr/lib/netkit/server"
  want "-rw-r--r-- root $d/$unit"
  want "-rw-r--r-- root $d/$socket"
}
disabled() {
  run systemctl is-enabled "$unit" "$socket" || true
  count 2 disabled
  run systemctl is-active "$unit" "$socket" || true
  count 2 inactive
  run getent passwd _netkit
  want "_netkit:x:[0-9]+:[0-9]+:netkit exchange server,,,:/nonexistent:/usr/sbin/nologin"
  local uid
  uid=$(id -u _netkit)
  [ "$uid" -lt 1000 ] || fail "_netkit is not a system user (uid $uid)"
  run id _netkit
}
enable() {
  run systemctl enable --now "$unit"
  run systemctl is-enabled "$unit" "$socket"
  count 2 enabled
  run systemctl is-active "$unit" "$socket"
  count 2 active
}
# The server's identity, from the kernel's view of its process.
identity() {
  local pid uid
  pid=$(systemctl show -p MainPID --value "$unit")
  [ "$pid" -gt 0 ] || fail "no main process"
  uid=$(id -u _netkit)
  run grep -E '^(Name|Uid|Gid|Groups|Cap[A-Za-z]+|NoNewPrivs|Seccomp):' "/proc/$pid/status"
  want "Name:	server"
  want "Uid:	$uid	$uid	$uid	$uid"
  want "Gid:	$(id -g _netkit)	$(id -g _netkit)	$(id -g _netkit)	$(id -g _netkit)"
  want "Groups:	($(id -g _netkit) )?"
  local c
  for c in CapInh CapPrm CapEff CapBnd CapAmb; do want "$c:	0000000000000000"; done
  want "NoNewPrivs:	1"
  want "Seccomp:	2"
  # Its one socket is the one systemd listens on, in the host's network;
  # its own network namespace is another.
  run readlink "/proc/$pid/fd/3" "/proc/$pid/ns/net" /proc/1/ns/net
  want "socket:\[[0-9]+\]"
  [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/1/ns/net)" ] || fail "the server is in the host's network"
  # The hardening as systemd rates it on this system.
  local rc=0
  out=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) || rc=$?
  grep -E '^✗|Overall exposure' <<<"$out"
  [ $rc -eq 0 ] || fail "the server's exposure is above 2.0"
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
# A user's own server on port 8000, as tester (setpriv: no login session,
# so it is quick): it cannot bind while systemd holds the port (bounded,
# should it bind after all).
thief() {
  if run setpriv --reuid=tester --regid=tester --init-groups timeout 5 netkit-server; then
    fail "tester's server ended by itself"
  fi
  want "SERVER: Binding to port 8000 failed\."
  want ": Address already in use"
}
# The server killed: while systemd waits to start it again, the port stays
# held, and a client that comes meanwhile is served by the next server.
# Stopped: no server at all, the port still held, and the next client
# starts one and is served.
port() {
  local pid state i gap=/run/systemd/system/$unit.d
  # The unit's gap before a restart is 1 s; on an emulated machine the
  # steps below can take longer than that, so for this step alone the gap
  # is 4 s (a drop-in in /run, gone at its end). A client still gets its
  # answer within its 10 s.
  mkdir -p "$gap"
  printf '[Service]\nRestartSec=4\n' >"$gap/gap.conf"
  systemctl daemon-reload
  pid=$(systemctl show -p MainPID --value "$unit")
  run kill -KILL "$pid"
  for i in $(seq 300); do
    state=$(systemctl show -p SubState --value "$unit")
    [ "$state" = auto-restart ] && break
    sleep 0.01
  done
  [ "$state" = auto-restart ] || fail "no restart under way: $state"
  thief
  run systemctl show -p SubState -p MainPID "$unit"
  want "SubState=auto-restart"
  want "MainPID=0"
  as netkit-client 127.0.0.1
  client_lines
  rm -r "$gap"
  systemctl daemon-reload
  run systemctl stop "$unit"
  run systemctl is-active "$unit" "$socket" || true
  want inactive
  want active
  thief
  as netkit-client 127.0.0.1
  client_lines
  run systemctl is-active "$unit"
  want active
  [ "$(systemctl show -p MainPID --value "$unit")" != "$pid" ] || fail "no new server"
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
  # Four starts (enabled, restarted, restarted after the kill, started by
  # a client after the stop), the last two each with a client of the host.
  local start="SERVER: Starting Server program ...
SERVER: Ready to accept client requests on port 8000"
  local served="SERVER: A Client Packet has arrived.
SERVER: Processed data packet sent to Client."
  local expect="$start
$start
$start
$served
$start"
  for i in $(seq $((exchanges - 1))); do
    expect="$expect
$served"
  done
  [ "$out" = "$expect" ] || fail "the server's lines are not four starts and $exchanges exchanges: $out"
  echo "$exchanges exchanges served"
}
# One process (perl, of Debian's base) churns connections for 20 s: it
# holds 300 idle ones from one address, more than the server keeps, and
# opens each anew as the server closes it to make room; between, it
# connects and closes, and connects and resets, without sending, as fast as
# it can. Meanwhile 20 clients are served: each exchange's lines reach the
# journal, journald suppresses nothing of the unit, the server drops no
# line, and its summed lines count every close and reset.
churner='use strict; use Socket;
my ($seconds, $held) = @ARGV;
my $to = sockaddr_in(8000, inet_aton("127.0.0.1"));
sub dial { my ($from) = @_; my $s;
  socket($s, PF_INET, SOCK_STREAM, 0) or return undef;
  if ($from) { bind($s, sockaddr_in(0, inet_aton($from))) or return undef }
  connect($s, $to) or return undef; return $s }
my (@h, $reopened, $closed, $reset);
my $end = time + $seconds;
while (time < $end) {
  for my $i (0 .. $held - 1) { $h[$i] //= dial("127.0.1.1") }
  my $rin = ""; for (grep defined, @h) { vec($rin, fileno($_), 1) = 1 }
  if (select(my $rout = $rin, undef, undef, 0) > 0) {
    for (@h) { next unless defined && vec($rout, fileno($_), 1); close $_; undef $_; $reopened++ } }
  for (1 .. 20) {
    my $s = dial() or next; close $s; $closed++;
    $s = dial() or next; setsockopt($s, SOL_SOCKET, SO_LINGER, pack("ii", 1, 0)); close $s; $reset++ } }
print "$reopened $closed $reset ", scalar(grep defined, @h), "\n";'
churn() {
  local journal t0 i pid reopened closed reset held got sum evicted suppressed
  # The unit's lines so far, by journalctl's cursor.
  journal=$(journalctl -q -u "$unit" -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  t0=$SECONDS
  perl -e "$churner" 20 300 >/run/netkit-churn 2>&1 &
  pid=$!
  sleep 2
  for i in $(seq 20); do
    out=$(runuser -u tester -- netkit-client 127.0.0.1 2>&1) || fail "client $i, after $((SECONDS - t0)) s: $out"
    sleep 0.5
  done
  wait "$pid" || fail "the churn failed: $(cat /run/netkit-churn)"
  read -r reopened closed reset held </run/netkit-churn
  echo "churn: 300 held, reopened $reopened times; $closed closed and $reset reset without sending, in 20 s"
  # The last summed lines within a second; the journal a little later.
  for i in $(seq 100); do
    out=$(journalctl -q -u "$unit" --after-cursor="$journal" -o cat)
    got=$(grep -c '^SERVER: Processed data packet sent to Client\.$' <<<"$out" || true)
    [ "$got" -ge 20 ] && grep -q "^SERVER: Clients reset\|^: Connection reset by peer" <<<"$out" && sleep 2 && break
    sleep 0.2
  done
  out=$(journalctl -q -u "$unit" --after-cursor="$journal" -o cat)
  echo "the unit's lines during the churn: $(wc -l <<<"$out")"
  grep -v '^SERVER: A Client Packet has arrived\.$\|^SERVER: Processed data packet sent to Client\.$' <<<"$out" | head -8
  echo "exchanges: 20 expected; in the journal $(grep -c '^SERVER: A Client Packet has arrived\.$' <<<"$out") arrived, $got sent"
  [ "$got" -eq 20 ] || fail "$got of 20 exchanges in the journal"
  [ "$(grep -c '^SERVER: A Client Packet has arrived\.$' <<<"$out")" -eq 20 ] || fail "not 20 arrivals in the journal"
  sum=$(( $(grep -c '^SERVER: Client closed the connection without sending\.$' <<<"$out") +
          $(sed -n 's/^SERVER: Clients closed \([0-9]*\) connections without sending\.$/\1+/p' <<<"$out" | tr -d '\n') 0 ))
  # (The held ones, closed as the churn ends, are closes without sending
  # too, where the server had not closed them yet.)
  echo "closes without sending: $closed made and $held held at the end, $sum said in $(grep -c '^SERVER: Client.* closed .* without sending\.$' <<<"$out") lines"
  [ "$sum" -ge "$closed" ] && [ "$sum" -le $((closed + held)) ] || fail "$closed closes and $held held, $sum said"
  sum=$(( $(grep -c '^: Connection reset by peer$' <<<"$out") +
          $(sed -n 's/^SERVER: Clients reset \([0-9]*\) connections before sending\.$/\1+/p' <<<"$out" | tr -d '\n') 0 ))
  echo "resets before sending: $reset made, $sum said"
  [ "$sum" -eq "$reset" ] || fail "$reset resets, $sum said"
  evicted=$(( $(sed -n 's/^SERVER: Too many connections: closed \([0-9]*\) silent ones\{0,1\}\.$/\1+/p' <<<"$out" | tr -d '\n') 0 ))
  echo "closed to make room: $evicted said in $(grep -c '^SERVER: Too many connections' <<<"$out") lines (the churn saw $reopened)"
  echo "one line for each close, reset (two) and close to make room: $((closed + 2 * reset + evicted)) lines in 20 s"
  ! grep '^SERVER: Output stalled' <<<"$out" || fail "the server dropped lines"
  suppressed=$(journalctl -q -o cat | grep 'Suppressed [0-9]* messages from .*netkit-server' || true)
  echo "journald suppressed: ${suppressed:-nothing}"
  [ -z "$suppressed" ] || fail "journald suppressed the unit's messages"
}
# Killed six times in a row, each time as soon as it is back (more than
# systemd's default limit of five starts in ten seconds), it still comes
# back, and serves.
forever() {
  local before pid new i k
  before=$(systemctl show -p NRestarts --value "$unit")
  for k in 1 2 3 4 5 6; do
    pid=$(systemctl show -p MainPID --value "$unit")
    kill -KILL "$pid"
    for i in $(seq 100); do
      new=$(systemctl show -p MainPID --value "$unit")
      [ "$new" -gt 0 ] && [ "$new" != "$pid" ] && break
      sleep 0.1
    done
    [ "$new" -gt 0 ] && [ "$new" != "$pid" ] || fail "the server $pid killed ($k) did not come back"
    echo "killed $pid, back as $new"
  done
  run systemctl show -p NRestarts -p ActiveState -p SubState "$unit" "$socket"
  want "NRestarts=$((before + 6))"
  count 2 ActiveState=active
  as netkit-client 127.0.0.1
  client_lines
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
  run systemctl is-active "$unit" "$socket" || true
  count 2 inactive
  local f
  for f in /usr/lib/systemd/system/$unit /etc/systemd/system/multi-user.target.wants/$unit \
           /etc/systemd/system/$unit /usr/lib/systemd/system/$socket \
           /etc/systemd/system/sockets.target.wants/$socket /etc/systemd/system/$socket; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there"
  done
  run ss -Hltn 'sport = :8000'
  [ -z "$out" ] || fail "port 8000 is still held"
  run getent passwd _netkit
}

step install install
step disabled disabled
step enable enable
step identity identity
step restart restart
step port port
step network network
say "host ready"
step served served
step churn churn
step for-ever forever
step upgrade upgrade
step purge purge
say "done $([ $failed -eq 0 ] && echo pass || echo FAIL)"
