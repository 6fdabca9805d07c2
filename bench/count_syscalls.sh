#!/usr/bin/env bash
# System calls per message of each of our processes. A sink/echo server, our relay (ws, or wss
# with TOLVANE_BENCH_WSS=1), an agent forwarding to the sink and a desktop client paired with
# it are set up as bench/compare_tunnels.sh sets them up. One connection through the tunnel is
# opened (and, for round trips, warmed up) first; then the system calls of the relay, the agent
# and the client (all their threads) are counted over the traffic alone, so the session's
# set-up is not in the figures:
#
#   bash bench/count_syscalls.sh [-pings 2000]        one-byte round trips; per round trip, which
#                                                     is two messages through every process
#   bash bench/count_syscalls.sh -up 8 [-write 16]    MiB to the sink in writes of that size, per MiB
#   bash bench/count_syscalls.sh -down 8 [-write 16]  MiB from the sink in writes of that size
#
# strace -c -f counts by default (every call by name, and how many failed; it slows the
# processes, so bulk transfers under it gather more bytes per message than without). With
# -perf, perf stat counts instead (all calls, and sendmsg, recvfrom and recvmsg by name) at
# full speed, and each process's CPU time is given beside them. -keep DIR keeps the counters'
# own output in DIR.
#
# TOLVANE_BENCH_BIN names the folder with the programs (default build/: tolvane-agent,
# tolvane-relay, bench_tunnel_compare).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${TOLVANE_BENCH_BIN:-$here/build}
mode=P
amount=2000
write=16
counter=strace
keep=
while [ $# -gt 0 ]; do
  case $1 in
    -pings) mode=P; amount=$2; shift 2 ;;
    -up) mode=U; amount=$2; shift 2 ;;
    -down) mode=D; amount=$2; shift 2 ;;
    -write) write=$2; shift 2 ;;
    -perf) counter=perf; shift ;;
    -keep) keep=$2; shift 2 ;;
    *) echo "count_syscalls: unknown argument $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
case $amount$write in
  *[!0-9]*) echo "count_syscalls: counts and sizes are whole numbers" >&2; exit 2 ;;
esac
if [ "$amount" -eq 0 ] || [ "$write" -eq 0 ]; then
  echo "count_syscalls: counts and sizes must be above 0" >&2
  exit 2
fi

bench_name=count_syscalls
source "$here/bench/common.sh"

for p in tolvane-agent tolvane-relay bench_tunnel_compare; do
  [ -x "$bin/$p" ] || fail "missing $bin/$p (cmake --build build --target $p)"
done
for p in "$counter" python3 openssl; do
  command -v "$p" >/dev/null || fail "missing $p (Debian: strace, linux-perf, python3, openssl; scripts/setup.sh installs them)"
done

tmp=$(mktemp -d /tmp/tolvane-syscalls.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  exec 3>&- 4>&- 5<&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "load: $(uptime)"

"$bin/bench_tunnel_compare" sink -write "$write" -listen 127.0.0.1:0 -port-file "$tmp/sink.port" &
pids+=($!)
wait_for 10 test -s "$tmp/sink.port" || fail "the sink did not start"
sink=$(cat "$tmp/sink.port")

export TOLVANE_CONTROL_NAME=tolvane-syscalls-$$
start_relay_and_agent
printf '%s\n' "$uri" | "$bin/tolvane-agent" client -config "$tmp/client" -relay "$relay" -token-file "$tmp/relay-token" -pair - \
  >"$tmp/pair.out" 2>"$tmp/pair.log" || fail "pairing failed" "$tmp/pair.log"
start_client

# The load: opens its connection through the tunnel, says "ready", waits for a line, moves the
# bytes (the sink's protocol: a mode letter and a 64-bit count, answered with 'k'; round trips
# ask first and warm up before "ready"), says "done" with the time it took, waits for a line
# and ends.
cat >"$tmp/load.py" <<'EOF'
import socket, struct, sys, time
host, port = sys.argv[1].rsplit(":", 1)
mode, amount, write = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
count = amount if mode == "P" else amount << 20
s = socket.create_connection((host, int(port)))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def start():
    s.sendall(mode.encode() + struct.pack("<Q", 0 if mode == "P" else count))
    if s.recv(1) != b"k":
        sys.exit("the sink did not answer")
def ping(k):
    for _ in range(k):
        s.sendall(b"x")
        if s.recv(1) != b"x":
            sys.exit("a round trip broke")
if mode == "P":
    start()
    ping(200)
else:
    # The client opens the session when it takes the connection; a transfer starts only once
    # the counting does, as the sink sends as soon as it has the request.
    time.sleep(1)
print("ready", flush=True)
sys.stdin.readline()
t0 = time.monotonic()
if mode != "P":
    start()
if mode == "P":
    ping(count)
elif mode == "U":
    piece = b"z" * write
    for _ in range(count // write):
        s.sendall(piece)
    s.sendall(piece[: count % write])
    if s.recv(1) != b"d":
        sys.exit("the sink did not take it all")
else:
    got = 0
    while got < count:
        r = s.recv(1 << 20)
        if not r:
            sys.exit("the transfer ended early")
        got += len(r)
print("done %.6f" % (time.monotonic() - t0), flush=True)
sys.stdin.readline()
EOF
mkfifo -m 600 "$tmp/go" "$tmp/said"
python3 "$tmp/load.py" "$ours" "$mode" "$amount" "$write" <"$tmp/go" >"$tmp/said" &
load_pid=$!
pids+=($load_pid)
exec 4>"$tmp/go"
exec 5<"$tmp/said"
read -r line <&5 || fail "the load did not start"
[ "$line" = ready ] || fail "the load did not get ready"

# utime + stime of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
counters=()
for named in relay:$relay_pid agent:$agent_pid client:$client_pid; do
  name=${named%%:*} pid=${named#*:}
  ticks "$pid" >"$tmp/$name.ticks"
  if [ "$counter" = strace ]; then
    strace -c -f -o "$tmp/$name.count" -p "$pid" 2>"$tmp/$name.log" &
  else
    perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_sendmsg,syscalls:sys_enter_recvfrom,syscalls:sys_enter_recvmsg,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_futex \
      -p "$pid" -o "$tmp/$name.count" 2>"$tmp/$name.log" &
  fi
  counters+=($!)
  pids+=($!)
done
sleep 1  # strace attaches to every thread
echo go >&4
read -r line <&5 || fail "the load broke off"
took=${line#done }
for named in relay:$relay_pid agent:$agent_pid client:$client_pid; do
  name=${named%%:*}
  echo $(($(ticks "${named#*:}") - $(cat "$tmp/$name.ticks"))) >"$tmp/$name.ticks"
done
sleep 0.2
for p in "${counters[@]}"; do kill -INT "$p" 2>/dev/null || true; done
for p in "${counters[@]}"; do wait "$p" 2>/dev/null || true; done
echo end >&4
wait "$load_pid" || fail "the load failed"

case $mode in
  P) per="per round trip (two messages)"; what="$amount one-byte round trips, $(awk -v t="$took" -v n="$amount" 'BEGIN { printf "%.1f us", t / n * 1e6 }') each" ;;
  U) per="per MiB"; what="$amount MiB to the sink in $write-byte writes, $(awk -v t="$took" -v n="$amount" 'BEGIN { printf "%.1f MB/s", n * 1.048576 / t }')" ;;
  D) per="per MiB"; what="$amount MiB from the sink in $write-byte writes, $(awk -v t="$took" -v n="$amount" 'BEGIN { printf "%.1f MB/s", n * 1.048576 / t }')" ;;
esac
hz=$(getconf CLK_TCK)
echo "$scheme: $what, under $counter"
echo "system calls $per:"
for name in relay agent client; do
  f=$tmp/$name.count
  cpu=$(awk -v t="$(cat "$tmp/$name.ticks")" -v hz="$hz" -v n="$amount" 'BEGIN { printf "%.3f", t / hz * 1000 / n }')
  if [ "$counter" = strace ]; then
    # The columns: % time, seconds, usecs/call, calls, [errors,] syscall.
    line=$(awk -v n="$amount" '
      $NF == "total" { total = $4; failed = NF == 6 ? $5 : 0 }
      NR > 2 && $NF != "total" && $1 !~ /^-/ && NF >= 5 && $4 / n >= 0.05 { by = by sprintf("%s %.2f, ", $NF, $4 / n) }
      END { sub(/, $/, "", by); printf "%.2f, %.2f of them failed (%s)", total / n, failed / n, by }' "$f")
    printf '  %-6s %s\n' "$name" "$line"
  else
    line=$(awk -F, -v n="$amount" '
      $3 ~ /sys_enter$/ { all = $1 / n }
      $3 ~ /sys_enter_/ { name = $3; sub(/.*sys_enter_/, "", name); by = by sprintf("%s %.2f, ", name, $1 / n) }
      END { sub(/, $/, "", by); printf "%.2f (%s)", all, by }' "$f")
    printf '  %-6s %s; CPU %s ms\n' "$name" "$line" "$cpu"
  fi
  [ -z "$keep" ] || { mkdir -p "$keep"; cp "$f" "$keep/$scheme-$mode-$name.$counter"; }
done
echo "load: $(uptime)"
