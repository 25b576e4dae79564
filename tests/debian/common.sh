# Sourced by the guest scripts of the Debian stage (board.sh, host.sh).
# Each step runs with -e in a subshell of its own: the commands it runs,
# with their output, go to the console as "<step>> " lines, and its end as
# one line "netkit-debian: step <step> pass|FAIL <seconds>s", which the
# stage reads.

failed=0
say() { echo "netkit-debian: $*"; }

# step <name> <function>
step() {
  local name=$1 t0=$SECONDS rc
  shift
  # (Not in a condition: there -e would not hold inside.)
  (set -e; "$@") >/run/netkit-step 2>&1
  rc=$?
  sed "s/^/$name> /" /run/netkit-step
  if [ $rc -eq 0 ]; then
    say "step $name pass $((SECONDS - t0))s"
  else
    say "step $name FAIL $((SECONDS - t0))s"
    failed=1
  fi
}

# run <command>...: shows the command and its output (kept in $out) and
# fails as the command does. as <command>...: the same as the user tester.
# With show=N set, only the output's first N lines are shown.
run() {
  echo "# $*"
  local rc=0
  out=$("$@" 2>&1) || rc=$?
  [ -z "$out" ] || printf '%s\n' "$out"
  [ $rc -eq 0 ] || { echo "(status $rc)"; return 1; }
}
as() {
  echo "\$ $*"
  local rc=0
  out=$(runuser -u tester -- "$@" 2>&1) || rc=$?
  if [ -n "${show-}" ]; then
    head -n "$show" <<<"$out"
    echo "[$(wc -l <<<"$out") lines]"
  elif [ -n "$out" ]; then
    printf '%s\n' "$out"
  fi
  [ $rc -eq 0 ] || { echo "(status $rc)"; return 1; }
}

# want <extended regular expression> [text]: a whole line of the text
# ($out by default) matches.
want() {
  grep -qxE -- "$1" <<<"${2-$out}" || { echo "FAIL: no line /$1/"; return 1; }
}
# count <n> <regular expression>: so many lines of $out match.
count() {
  local n
  n=$(grep -cxE -- "$2" <<<"$out" || true)
  [ "$n" -eq "$1" ] || { echo "FAIL: $n lines /$2/, not $1"; return 1; }
}
fail() { echo "FAIL: $*"; return 1; }

# link <IPv4/len> <IPv6/len>: loopback and eth0 up with these addresses,
# usable at once (no duplicate address detection, the link-local one too).
link() {
  local i
  for i in $(seq 200); do [ -e /sys/class/net/eth0 ] && break; sleep 0.1; done
  [ -e /sys/class/net/eth0 ] || fail "no eth0"
  ip link set lo up
  echo 0 >/proc/sys/net/ipv6/conf/eth0/accept_dad
  ip addr add "$1" dev eth0
  ip -6 addr add "$2" dev eth0
  ip link set eth0 up
  run ip -br addr show dev eth0
}

# Ping's lines for a run of <n> replies from <address>.
replies() {
  count "$1" "64 bytes from $2: icmp_seq=[0-9]+ ttl=64 time=[0-9]+ ms"
  want "$1 packets transmitted, $1 packets received, 0% packet loss"
}
client_lines() {
  [ "$out" = "CLIENT: Starting to connect to server.
CLIENT: Connected to server.
CLIENT: Completed send packet.
CLIENT: Received Confirmation packet." ] || fail "not the client's four lines"
}

# The unprivileged user who tries the package.
useradd --create-home --shell /bin/bash tester
