#!/usr/bin/env bash
# Loopback set-up of several builds of ours side by side, for a before/after: the time from a
# new connection on the desktop client's local port to the first byte echoed by the target,
# through a ws and a wss relay of each build, measured in alternating order (builds and relays
# take turns, -gap apart), so that a shared and noisy machine weighs on every build alike.
#
#   bash bench/setup_builds.sh [-n 100] [-gap 300ms] [-pin] NAME=DIR [NAME=DIR ...]
#
# -pin runs each role on a CPU of its own, the same for every build (relays, agents, clients,
# the echo server and the measuring side on five CPUs): a process that wakes up runs where it
# ran before, and on a shared machine some CPUs are slower than others for minutes, so without
# it two copies of one build can differ by a few tenths of a millisecond.
#
# Each DIR holds a build's tolvane-agent and tolvane-relay; the first one's bench_setup_compare
# measures. Everything of a build (its relays, an agent paired with a client for each) runs in
# one network namespace made for the run, with the relay recipe's net.ipv4.tcp_fastopen=3,
# beside one echo server; all of it is removed at the end. Run as root.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
n=100
gap=300ms
pin=
builds=()
usage="usage: $0 [-n 100] [-gap 300ms] [-pin] NAME=DIR [NAME=DIR ...]"
while [ $# -gt 0 ]; do
  case $1 in
  -n) n=$2; shift 2 ;;
  -gap) gap=$2; shift 2 ;;
  -pin) pin=1; shift ;;
  -*) echo "$usage" >&2; exit 2 ;;
  *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -ge 1 ] || { echo "$usage" >&2; exit 2; }
# The CPU of each role under -pin (the last five this process may use); none otherwise.
declare -A cpu_of=()
if [ -n "$pin" ]; then
  mapfile -t usable < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  [ ${#usable[@]} -ge 5 ] || { echo "setup_builds: -pin needs five CPUs, this process may use ${#usable[@]}" >&2; exit 1; }
  roles=(relay agent client echo measure)
  for k in 0 1 2 3 4; do cpu_of[${roles[$k]}]=${usable[$((${#usable[@]} - 5 + k))]}; done
fi
# The words that put a command on ROLE's CPU (taskset), or that run it as it is (env).
on() { if [ -n "${cpu_of[$1]:-}" ]; then echo "taskset -c ${cpu_of[$1]}"; else echo env; fi; }
[ "$(id -u)" -eq 0 ] || { echo "setup_builds: run as root (network namespaces)" >&2; exit 1; }
first=${builds[0]#*=}
for b in "${builds[@]}"; do
  case $b in *=*) ;; *) echo "setup_builds: $b: give NAME=DIR" >&2; exit 2 ;; esac
  for p in tolvane-agent tolvane-relay; do
    [ -x "${b#*=}/$p" ] || { echo "setup_builds: ${b#*=}/$p is missing" >&2; exit 1; }
  done
done
[ -x "$first/bench_setup_compare" ] || { echo "setup_builds: $first/bench_setup_compare is missing" >&2; exit 1; }

tmp=$(mktemp -d /tmp/tolvane-builds.XXXXXX)
ns=tvsb$$
pids=()
cleanup() {
  set +e
  for p in $(ip netns pids "$ns" 2>/dev/null) "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
    sleep 0.2
  done
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_name=setup_builds
source "$here/bench/common.sh"

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_fastopen=3
in_ns() { ip netns exec "$ns" "$@"; }
answers() { in_ns python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1)' "$1" "$2" 2>/dev/null; }
start() {  # start LOG CMD...
  local log=$1
  shift
  in_ns "$@" </dev/null >"$log" 2>&1 &
  pids+=($!)
}

start "$tmp/echo.log" $(on echo) "$first/bench_setup_compare" echo -listen 127.0.0.1:7002
wait_for 10 answers 127.0.0.1 7002 || fail "the echo server did not start" "$tmp/echo.log"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/relay.key" -out "$tmp/relay.crt" 2>"$tmp/openssl.log" ||
  fail "could not make the relay's certificate" "$tmp/openssl.log"
token=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')

paths=()
i=0
fd=3
for b in "${builds[@]}"; do
  name=${b%%=*} bin=${b#*=}
  ws_port=$((8100 + i * 10)) wss_port=$((8101 + i * 10))
  start "$tmp/relay-ws-$i.log" $(on relay) "$bin/tolvane-relay" -listen "127.0.0.1:$ws_port" -token "$token"
  start "$tmp/relay-wss-$i.log" $(on relay) "$bin/tolvane-relay" -listen "127.0.0.1:$wss_port" -token "$token" \
    -cert "$tmp/relay.crt" -key "$tmp/relay.key"
  wait_for 10 grep -qs "listening on" "$tmp/relay-ws-$i.log" || fail "$name: the ws relay did not start" "$tmp/relay-ws-$i.log"
  wait_for 10 grep -qs "listening on" "$tmp/relay-wss-$i.log" || fail "$name: the wss relay did not start" "$tmp/relay-wss-$i.log"
  for s in ws wss; do
    relay=ws://127.0.0.1:$ws_port port=$((13000 + i * 10))
    [ $s = wss ] && relay=wss://127.0.0.1:$wss_port port=$((13001 + i * 10))
    run=$tmp/$i-$s
    mkfifo -m 600 "$run.in"
    eval "exec $fd<>\"$run.in\""
    TOLVANE_CONTROL_NAME=tolvane-builds-$$-$i-$s SSL_CERT_FILE=$tmp/relay.crt \
      in_ns $(on agent) "$bin/tolvane-agent" run -pair -config "$run-agent" -relay "$relay" -target 127.0.0.1:7002 \
      <&$fd >"$run-agent.out" 2>"$run-agent.log" &
    pids+=($!)
    fd=$((fd + 1))
    wait_for 20 grep -qs "online as" "$run-agent.log" || fail "$name: the $s agent did not get online" "$run-agent.log"
    wait_for 10 grep -qs 'tolvane-pair:1?' "$run-agent.out" || fail "$name: the $s agent printed no pairing code" "$run-agent.log"
    uri=$(grep -o 'tolvane-pair:1?[^ ]*' "$run-agent.out" | head -n 1)
    SSL_CERT_FILE=$tmp/relay.crt in_ns "$bin/tolvane-agent" client -config "$run-client" -relay "$relay" \
      -token "$token" -pair "$uri" >"$run-pair.out" 2>"$run-pair.log" || fail "$name: pairing over $s failed" "$run-pair.log"
    SSL_CERT_FILE=$tmp/relay.crt start "$run-client.log" $(on client) "$bin/tolvane-agent" client -config "$run-client" \
      -relay "$relay" -token "$token" -listen "127.0.0.1:$port"
    wait_for 10 grep -qs "point an" "$run-client.log" || fail "$name: the $s client did not start" "$run-client.log"
    paths+=(-path "$name $s=127.0.0.1:$port")
  done
  i=$((i + 1))
done

echo "load: $(uptime)"
[ -n "$pin" ] && echo "pinned: relays on CPU ${cpu_of[relay]}, agents ${cpu_of[agent]}, clients ${cpu_of[client]}, echo ${cpu_of[echo]}, measuring ${cpu_of[measure]}"
in_ns $(on measure) "$first/bench_setup_compare" measure -n "$n" -gap "$gap" -title "loopback: median and p90 of $n set-ups each, $gap apart" "${paths[@]}"
echo "load: $(uptime)"
