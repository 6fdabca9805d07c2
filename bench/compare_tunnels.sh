#!/usr/bin/env bash
# Our tunnel against ssh -L, side by side on loopback: a sink/echo server; ssh -L through a
# private sshd (its own host key, user key and configuration in a temporary folder, cipher
# aes128-gcm); and our relay (plain ws on loopback) + an agent forwarding to the sink + a desktop
# client paired with it; and, as the floor any three-process path has here, three bare
# forwarders in a chain. bench_tunnel_compare then measures plain TCP, ssh -L, the floor and our path in
# alternating rounds: MB/s each way, one-byte round trips, set-up time, and CPU per GB of each
# process. Nothing outside the temporary folder is changed, except that sshd, run as root,
# needs its privilege separation folder /run/sshd, which is made when missing (as its service
# would make it).
#
#   bash bench/compare_tunnels.sh [measure flags: -mb 512 -write 32768 -pings 3000 -rounds 3]
#
# TOLVANE_BENCH_BIN names the folder with the programs (default build/, a Release build of
# the targets tolvane-agent, tolvane-relay and bench_tunnel_compare). TOLVANE_BENCH_WSS=1 runs
# the relay with TLS (wss, as a relay on the internet is reached) under a certificate made for
# the run and trusted by our agent and client through SSL_CERT_FILE.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${TOLVANE_BENCH_BIN:-$here/build}

missing=()
for p in tolvane-agent tolvane-relay bench_tunnel_compare; do
  [ -x "$bin/$p" ] || missing+=("$bin/$p (cmake --build build --target $p)")
done
for p in /usr/sbin/sshd ssh ssh-keygen python3; do
  command -v "$p" >/dev/null || missing+=("$p (Debian: openssh-server, openssh-client, python3; scripts/setup.sh installs them)")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "compare_tunnels: missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/tolvane-compare.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_name=compare_tunnels
source "$here/bench/common.sh"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

answers() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }

echo "load: $(uptime)"

# --- the sink ---
"$bin/bench_tunnel_compare" sink -listen 127.0.0.1:0 -port-file "$tmp/sink.port" &
pids+=($!)
wait_for 10 test -s "$tmp/sink.port" || fail "the sink did not start"
sink=$(cat "$tmp/sink.port")

# --- ssh -L through a private sshd ---
mkdir -m 700 "$tmp/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/host" -C bench-host
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/user" -C bench-user
cp "$tmp/ssh/user.pub" "$tmp/ssh/authorized_keys"
ssh_port=$(free_port)
cat >"$tmp/ssh/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $tmp/ssh/host
PidFile $tmp/ssh/sshd.pid
AuthorizedKeysFile $tmp/ssh/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
Compression no
UseDNS no
LogLevel ERROR
EOF
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 0755 /run/sshd
fi
/usr/sbin/sshd -D -e -f "$tmp/ssh/sshd_config" 2>"$tmp/sshd.log" &
sshd_pid=$!
pids+=($sshd_pid)
wait_for 10 answers "$ssh_port" || fail "sshd did not start" "$tmp/sshd.log"
echo "[127.0.0.1]:$ssh_port $(cat "$tmp/ssh/host.pub")" >"$tmp/ssh/known_hosts"
ssh_local=$(free_port)
ssh -F /dev/null -N -o BatchMode=yes -o ExitOnForwardFailure=yes -o IdentitiesOnly=yes \
  -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/ssh/known_hosts" \
  -o Ciphers=aes128-gcm@openssh.com -o Compression=no -i "$tmp/ssh/user" -p "$ssh_port" \
  -L "127.0.0.1:$ssh_local:127.0.0.1:$sink" "$(id -un)@127.0.0.1" 2>"$tmp/ssh.log" &
ssh_pid=$!
pids+=($ssh_pid)
wait_for 10 answers "$ssh_local" || fail "ssh -L did not start" "$tmp/ssh.log"

# --- the floor: three bare forwarders in a chain, where our client, relay and agent stand ---
# Each one only waits, reads and writes; what they take is what any three-process path takes
# here, before TLS and WebSocket frames.
next=$sink
floor_procs=
for hop in agent relay client; do
  "$bin/bench_tunnel_compare" forward -listen 127.0.0.1:0 -to "127.0.0.1:$next" -port-file "$tmp/floor-$hop.port" &
  pids+=($!)
  floor_procs="$hop:$!${floor_procs:+,}$floor_procs"
  wait_for 10 test -s "$tmp/floor-$hop.port" || fail "the $hop stand-in did not start"
  next=$(cat "$tmp/floor-$hop.port")
done
floor=$next

# --- our relay, agent and client ---
export TOLVANE_CONTROL_NAME=tolvane-compare-$$
start_relay_and_agent

t0=$(date +%s%N)
printf '%s\n' "$uri" | "$bin/tolvane-agent" client -config "$tmp/client" -relay "$relay" -token-file "$tmp/relay-token" -pair - \
  >"$tmp/pair.out" 2>"$tmp/pair.log" || fail "pairing failed" "$tmp/pair.log"
t1=$(date +%s%N)
echo "pairing: $(((t1 - t0) / 1000000)) ms (client -pair, start to end of the process)"

start_client

# With TOLVANE_BENCH_PERF=DIR, perf samples each of our processes (and ssh's) during the
# measurement: DIR/NAME.data, and the top entries of each in DIR/NAME.txt.
perf_pids=()
if [ -n "${TOLVANE_BENCH_PERF:-}" ]; then
  command -v perf >/dev/null || fail "perf is missing (Debian: linux-perf; scripts/setup.sh installs it)"
  mkdir -p "$TOLVANE_BENCH_PERF"
  for named in relay:$relay_pid agent:$agent_pid client:$client_pid ssh:$ssh_pid; do
    perf record -q -F 2000 -e cpu-clock -p "${named#*:}" -o "$TOLVANE_BENCH_PERF/${named%%:*}.data" \
      2>"$TOLVANE_BENCH_PERF/${named%%:*}.log" &
    perf_pids+=($!)
    pids+=($!)
  done
  sleep 0.5
fi

echo "paths: tcp 127.0.0.1:$sink, ssh 127.0.0.1:$ssh_local (sshd $ssh_port), floor 127.0.0.1:$floor, tolvane $ours (relay $relay)"
"$bin/bench_tunnel_compare" measure \
  -path "tcp=127.0.0.1:$sink" \
  -path "ssh=127.0.0.1:$ssh_local@ssh:$ssh_pid,sshd:$sshd_pid" \
  -path "floor=127.0.0.1:$floor@$floor_procs" \
  -path "tolvane=$ours@relay:$relay_pid,agent:$agent_pid,client:$client_pid" \
  -ratio tolvane/ssh,floor/ssh,tolvane/floor "$@"
echo "load: $(uptime)"
if [ ${#perf_pids[@]} -gt 0 ]; then
  for p in "${perf_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${perf_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for name in relay agent client ssh; do
    {
      perf report -q --stdio --no-children --sort dso -i "$TOLVANE_BENCH_PERF/$name.data" 2>/dev/null |
        grep -v '^$' | sed 's/ *$//' | head -n 8
      echo
      perf report -q --stdio --no-children --sort dso,symbol -i "$TOLVANE_BENCH_PERF/$name.data" 2>/dev/null |
        grep -v '^$' | sed 's/[ -]*$//' | cut -c1-160 | head -n 40
    } >"$TOLVANE_BENCH_PERF/$name.txt" || true
  done
  echo "perf: $TOLVANE_BENCH_PERF/{relay,agent,client,ssh}.txt"
fi
