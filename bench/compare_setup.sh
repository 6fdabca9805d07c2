#!/usr/bin/env bash
# The time from a new connection on a tunnel's local port to the first byte echoed by the
# target, over links with a real round trip, for our tunnel (ws and wss relay) beside ssh -L and
# ssh -J (new channels on connections that are already up) and stunnel (a new TLS 1.3
# connection). Each figure comes twice: on loopback (every program in one network namespace)
# and across emulated links, where three network namespaces stand for three hosts:
#
#   client host  --25 ms each way--  [bridge]  --25 ms each way--  agent host
#                                        |
#                                    relay host
#
# so the client-relay and agent-relay links each have a 50 ms round trip (-delay), delayed at
# the level of the packets: TCP's own handshake waits as on a real link. The delay is Debian's
# vde_switch and wirefilter on a pair of tap devices per delayed host (this kernel has no
# netem). On the client host: our desktop clients, ssh, the stunnel client and the measuring
# side; on the relay host: our relays (ws and wss), an sshd (the target of ssh -L and the jump
# host of ssh -J), the stunnel server and an echo server; on the agent host: our agents, an
# sshd (ssh -J's far end) and the echo server they forward to. ssh -L and stunnel cross one
# link, our tunnel and ssh -J two. Figures in round trips are divided by the link's round trip,
# measured as the median of TCP connects across it.
#
# The paths are measured in alternating order (-n set-ups each, -gap apart), then one set-up
# of ours over ws and one over wss are traced: the packets the relay host sees, one line each,
# with what they carry (bench/setup_trace.py).
#
#   bash bench/compare_setup.sh [-n 50] [-delay 25] [-jitter 0] [-gap 300ms] [-skip-loopback | -loopback-only]
#
# Run as root (network namespaces). TOLVANE_BENCH_BIN names the folder with the programs
# (default build/: tolvane-agent, tolvane-relay and bench_setup_compare, a Release build);
# scripts/setup.sh installs the Debian packages it uses. The relay host runs with
# net.ipv4.tcp_fastopen=3, the relay recipe's setting. Everything runs in namespaces and a
# temporary folder made for the run, and all of it is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${TOLVANE_BENCH_BIN:-$here/build}

n=50
delay=25
jitter=0
gap=300ms
loopback=1
links=1
while [ $# -gt 0 ]; do
  case $1 in
  -n) n=$2; shift 2 ;;
  -delay) delay=$2; shift 2 ;;
  -jitter) jitter=$2; shift 2 ;;
  -gap) gap=$2; shift 2 ;;
  -skip-loopback) loopback=; shift ;;
  -loopback-only) links=; shift ;;
  *) echo "usage: $0 [-n 50] [-delay 25] [-jitter 0] [-gap 300ms] [-skip-loopback | -loopback-only]" >&2; exit 2 ;;
  esac
done
case "$n$delay$jitter" in *[!0-9]*) echo "compare_setup: -n, -delay and -jitter take whole numbers" >&2; exit 2 ;; esac
[ "$n" -ge 1 ] && [ "$n" -le 1000 ] || { echo "compare_setup: -n must be 1 to 1000" >&2; exit 2; }

missing=()
[ "$(id -u)" -eq 0 ] || missing+=("root (network namespaces need it)")
for p in tolvane-agent tolvane-relay bench_setup_compare; do
  [ -x "$bin/$p" ] || missing+=("$bin/$p (cmake --build build --target $p)")
done
for p in ip /usr/sbin/sshd ssh ssh-keygen stunnel4 vde_switch wirefilter tcpdump python3 openssl setsid; do
  command -v "$p" >/dev/null ||
    missing+=("$p (Debian: iproute2, openssh-server, openssh-client, stunnel4, vde-switch, vde-wirefilter, tcpdump, python3, openssl; scripts/setup.sh installs them)")
done
[ -e /dev/net/tun ] || missing+=("/dev/net/tun (tap devices for the delayed links)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "compare_setup: missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/tolvane-setup.XXXXXX)
chmod 755 "$tmp"
pfx=tvsu$$
pids=()
groups=()
namespaces=()
# Everything the run starts runs in its own namespaces; `ip netns exec` forks, so the pids kept
# are ip's, and the programs under them are ended by their pids as the namespace lists them.
in_namespaces() { for ns in "${namespaces[@]}"; do ip netns pids "$ns" 2>/dev/null; done; }
cleanup() {
  set +e
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done
  for p in $(in_namespaces) "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -z "$(in_namespaces)" ] && break
    sleep 0.2
  done
  for p in $(in_namespaces); do kill -9 "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  exec 3>&- 4>&- 2>/dev/null
  sleep 0.2
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_name=compare_setup
source "$here/bench/common.sh"

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

answers() { in_ns "$1" python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1)' "$2" "$3" 2>/dev/null; }

newns() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

# Puts host $1 (namespace $2, address $3) on the bridge of namespace $hub, behind a link that
# delays each way by $4 ms (0: a plain link).
attach() {
  local name=$1 ns=$2 addr=$3 ms=$4
  ip link add eth0 netns "$ns" type veth peer name "$name-p" netns "$hub"
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  if [ "$ms" -eq 0 ]; then
    ip -n "$hub" link set "$name-p" master br0
    ip -n "$hub" link set "$name-p" up
    return
  fi
  # The host's link goes to a bridge of its own with tap A; tap B sits on the shared bridge;
  # wirefilter passes frames between A's switch and B, delayed both ways.
  ip -n "$hub" link add "br-$name" type bridge
  ip -n "$hub" tuntap add dev "$name-a" mode tap
  ip -n "$hub" tuntap add dev "$name-b" mode tap
  ip -n "$hub" link set "$name-p" master "br-$name"
  ip -n "$hub" link set "$name-a" master "br-$name"
  ip -n "$hub" link set "$name-b" master br0
  for d in "br-$name" "$name-p" "$name-a" "$name-b"; do ip -n "$hub" link set "$d" up; done
  local dir=$run/vde-$name
  mkdir -p "$dir"
  in_ns "$hub" vde_switch --daemon --hub --tap "$name-a" --sock "$dir/switch" --pidfile "$dir/switch.pid" \
    </dev/null >"$dir/switch.log" 2>&1
  local delay=$ms
  [ "$jitter" -gt 0 ] && delay="$ms+$jitter"
  in_ns "$hub" setsid -f sh -c 'echo $$ >"$1/filter.pgid"; sleep infinity | wirefilter -v "$1/switch:tap://$2" -d "$3"' \
    sh "$dir" "$name-b" "$delay" </dev/null >"$dir/filter.log" 2>&1
  wait_for 5 test -s "$dir/filter.pgid" || fail "wirefilter for $name did not start" "$dir/filter.log"
  groups+=("$(cat "$dir/filter.pgid")")
}

# The hosts of one set: loopback (one namespace, 127.0.0.1) or three hosts across delayed links.
make_hosts() {
  if [ "$mode" = loopback ]; then
    newns "$pfx-lo"
    ns_cl=$pfx-lo ns_rl=$pfx-lo ns_ag=$pfx-lo
    ip_cl=127.0.0.1 ip_rl=127.0.0.1 ip_ag=127.0.0.1
    ip netns exec "$ns_rl" sysctl -q -w net.ipv4.tcp_fastopen=3
    return
  fi
  hub=$pfx-hub ns_cl=$pfx-cl ns_rl=$pfx-rl ns_ag=$pfx-ag
  ip_cl=198.18.0.1 ip_rl=198.18.0.2 ip_ag=198.18.0.3
  for ns in "$hub" "$ns_cl" "$ns_rl" "$ns_ag"; do newns "$ns"; done
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" link set br0 up
  attach cl "$ns_cl" "$ip_cl" "$delay"
  attach rl "$ns_rl" "$ip_rl" 0
  attach ag "$ns_ag" "$ip_ag" "$delay"
  # Static neighbours: no address resolution on the way of a measured connection.
  local macs=()
  for ns in "$ns_cl" "$ns_rl" "$ns_ag"; do macs+=("$(ip -n "$ns" -o link show eth0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)"); done
  local ips=("$ip_cl" "$ip_rl" "$ip_ag") nss=("$ns_cl" "$ns_rl" "$ns_ag")
  for i in 0 1 2; do
    for j in 0 1 2; do
      [ "$i" = "$j" ] || ip -n "${nss[$i]}" neigh replace "${ips[$j]}" lladdr "${macs[$j]}" dev eth0 nud permanent
    done
  done
  # The relay host's setting from the relay recipe (TCP Fast Open for listeners).
  ip netns exec "$ns_rl" sysctl -q -w net.ipv4.tcp_fastopen=3
}

start() {  # start NS LOG CMD...: runs CMD in NS in the background, its pid kept for the end
  local ns=$1 log=$2
  shift 2
  in_ns "$ns" "$@" </dev/null >"$log" 2>&1 &
  pids+=($!)
}

run_set() {
  mode=$1
  run=$tmp/$mode
  mkdir -p "$run"
  make_hosts

  # --- echo servers on the relay host and the agent host ---
  start "$ns_rl" "$run/echo-rl.log" "$bin/bench_setup_compare" echo -listen "$ip_rl:7001"
  start "$ns_ag" "$run/echo-ag.log" "$bin/bench_setup_compare" echo -listen "$ip_ag:7002"
  wait_for 10 answers "$ns_cl" "$ip_rl" 7001 || fail "the relay host's echo server did not start" "$run/echo-rl.log"
  wait_for 10 answers "$ns_cl" "$ip_ag" 7002 || fail "the agent host's echo server did not start" "$run/echo-ag.log"

  # --- a certificate for the wss relay and stunnel: ECDSA P-256 ---
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=$ip_rl" \
    -addext "subjectAltName=IP:$ip_rl" -keyout "$run/relay.key" -out "$run/relay.crt" 2>"$run/openssl.log" ||
    fail "could not make the relay's certificate" "$run/openssl.log"

  # --- our relays (ws and wss), agents and paired clients ---
  local token
  token=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  start "$ns_rl" "$run/relay-ws.log" "$bin/tolvane-relay" -listen "$ip_rl:8080" -token "$token"
  start "$ns_rl" "$run/relay-wss.log" "$bin/tolvane-relay" -listen "$ip_rl:8443" -token "$token" \
    -cert "$run/relay.crt" -key "$run/relay.key"
  wait_for 10 grep -qs "listening on" "$run/relay-ws.log" || fail "the ws relay did not start" "$run/relay-ws.log"
  wait_for 10 grep -qs "listening on" "$run/relay-wss.log" || fail "the wss relay did not start" "$run/relay-wss.log"
  local fd=3 port=13001 s
  for s in ws wss; do
    local relay=ws://$ip_rl:8080
    [ $s = wss ] && relay=wss://$ip_rl:8443
    mkfifo -m 600 "$run/agent-$s.in"
    eval "exec $fd<>\"$run/agent-$s.in\""
    TOLVANE_CONTROL_NAME=tolvane-setup-$$-$mode-$s SSL_CERT_FILE=$run/relay.crt \
      in_ns "$ns_ag" "$bin/tolvane-agent" run -pair -config "$run/agent-$s" -relay "$relay" -target "$ip_ag:7002" \
      <&$fd >"$run/agent-$s.out" 2>"$run/agent-$s.log" &
    pids+=($!)
    wait_for 20 grep -qs "online as" "$run/agent-$s.log" || fail "the $s agent did not get online" "$run/agent-$s.log"
    wait_for 10 grep -qs 'tolvane-pair:1?' "$run/agent-$s.out" || fail "the $s agent printed no pairing code" "$run/agent-$s.log"
    local uri
    uri=$(grep -o 'tolvane-pair:1?[^ ]*' "$run/agent-$s.out" | head -n 1)
    SSL_CERT_FILE=$run/relay.crt in_ns "$ns_cl" "$bin/tolvane-agent" client -config "$run/client-$s" -relay "$relay" \
      -token "$token" -pair "$uri" >"$run/pair-$s.out" 2>"$run/pair-$s.log" || fail "pairing over $s failed" "$run/pair-$s.log"
    SSL_CERT_FILE=$run/relay.crt start "$ns_cl" "$run/client-$s.log" "$bin/tolvane-agent" client -config "$run/client-$s" \
      -relay "$relay" -token "$token" -listen "127.0.0.1:$port"
    wait_for 10 grep -qs "point an" "$run/client-$s.log" || fail "the $s client did not start" "$run/client-$s.log"
    fd=4 port=13002
  done

  # --- sshd on the relay host (ssh -L's far end, ssh -J's jump host) and on the agent host ---
  mkdir -m 700 "$run/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$run/ssh/host" -C bench-host
  ssh-keygen -q -t ed25519 -N '' -f "$run/ssh/user" -C bench-user
  cp "$run/ssh/user.pub" "$run/ssh/authorized_keys"
  local host port_ssh addr
  for host in rl ag; do
    if [ $host = rl ]; then addr=$ip_rl port_ssh=2222; else addr=$ip_ag port_ssh=2223; fi
    cat >"$run/ssh/sshd_$host" <<EOF
Port $port_ssh
ListenAddress $addr
HostKey $run/ssh/host
PidFile $run/ssh/sshd_$host.pid
AuthorizedKeysFile $run/ssh/authorized_keys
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
    echo "[$addr]:$port_ssh $(cat "$run/ssh/host.pub")" >>"$run/ssh/known_hosts"
  done
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd
  local ns_of_rl=$ns_rl ns_of_ag=$ns_ag
  start "$ns_of_rl" "$run/sshd-rl.log" /usr/sbin/sshd -D -e -f "$run/ssh/sshd_rl"
  start "$ns_of_ag" "$run/sshd-ag.log" /usr/sbin/sshd -D -e -f "$run/ssh/sshd_ag"
  wait_for 10 answers "$ns_cl" "$ip_rl" 2222 || fail "sshd on the relay host did not start" "$run/sshd-rl.log"
  wait_for 10 answers "$ns_rl" "$ip_ag" 2223 || fail "sshd on the agent host did not start" "$run/sshd-ag.log"
  cat >"$run/ssh/config" <<EOF
Host relayhost
  HostName $ip_rl
  Port 2222
Host agenthost
  HostName $ip_ag
  Port 2223
Host *
  User $(id -un)
  IdentityFile $run/ssh/user
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking yes
  UserKnownHostsFile $run/ssh/known_hosts
  Ciphers aes128-gcm@openssh.com
  Compression no
  ExitOnForwardFailure yes
  ControlMaster no
EOF
  start "$ns_cl" "$run/ssh-L.log" ssh -F "$run/ssh/config" -N -L "127.0.0.1:13101:$ip_rl:7001" relayhost
  start "$ns_cl" "$run/ssh-J.log" ssh -F "$run/ssh/config" -N -J relayhost -L "127.0.0.1:13102:$ip_ag:7002" agenthost
  wait_for 15 answers "$ns_cl" 127.0.0.1 13101 || fail "ssh -L did not start" "$run/ssh-L.log"
  wait_for 15 answers "$ns_cl" 127.0.0.1 13102 || fail "ssh -J did not start" "$run/ssh-J.log"

  # --- stunnel: a client on the client host, the server on the relay host ---
  cat "$run/relay.key" "$run/relay.crt" >"$run/stunnel.pem"
  chmod 600 "$run/stunnel.pem"
  local role
  for role in server client; do
    {
      echo "foreground = yes"
      echo "pid = $run/stunnel-$role.pid"
      echo "output = $run/stunnel-$role.out"
      echo "debug = 4"
      echo "socket = l:TCP_NODELAY=1"
      echo "socket = r:TCP_NODELAY=1"
      echo "[echo]"
      echo "sslVersionMin = TLSv1.3"
      echo "curves = X25519:P-256"
      if [ $role = server ]; then
        echo "cert = $run/stunnel.pem"
        echo "accept = $ip_rl:8444"
        echo "connect = $ip_rl:7001"
      else
        echo "client = yes"
        echo "accept = 127.0.0.1:13103"
        echo "connect = $ip_rl:8444"
      fi
    } >"$run/stunnel-$role.conf"
  done
  start "$ns_rl" "$run/stunnel-server.log" stunnel4 "$run/stunnel-server.conf"
  start "$ns_cl" "$run/stunnel-client.log" stunnel4 "$run/stunnel-client.conf"
  wait_for 10 answers "$ns_cl" "$ip_rl" 8444 || fail "the stunnel server did not start" "$run/stunnel-server.log"
  wait_for 10 answers "$ns_cl" 127.0.0.1 13103 || fail "the stunnel client did not start" "$run/stunnel-client.log"

  # --- measure ---
  local link=
  local title="$mode: median and p90 of $n set-ups each"
  if [ "$mode" = links ]; then
    link=$(in_ns "$ns_cl" "$bin/bench_setup_compare" link -to "$ip_rl:7001" -n 20)
    local link_ag
    link_ag=$(in_ns "$ns_ag" "$bin/bench_setup_compare" link -to "$ip_rl:7001" -n 20)
    local jit=
    [ "$jitter" -gt 0 ] && jit=" (+$jitter ms jitter)"
    title="links: ${delay} ms each way$jit on client-relay and agent-relay; measured round trip client-relay $link ms, agent-relay $link_ag ms; median and p90 of $n set-ups each"
  fi
  in_ns "$ns_cl" "$bin/bench_setup_compare" measure -n "$n" -gap "$gap" ${link:+-link-ms "$link"} -title "$title" \
    -path "tolvane ws=127.0.0.1:13001" \
    -path "tolvane wss=127.0.0.1:13002" \
    -path "ssh -L (new channel)=127.0.0.1:13101" \
    -path "ssh -J (new channel)=127.0.0.1:13102" \
    -path "stunnel (new TLS 1.3)=127.0.0.1:13103"
  echo

  # --- a trace of one set-up of ours over each relay, from the relay host ---
  if [ "$mode" = links ]; then
    for s in ws wss; do
      local port=13001 rport=8080 secure=no
      [ $s = wss ] && port=13002 rport=8443 secure=yes
      sleep 1
      in_ns "$ns_rl" tcpdump -i eth0 --immediate-mode -U -s 0 -w "$run/trace-$s.pcap" "tcp port $rport" 2>"$run/tcpdump-$s.log" &
      local tp=$!
      pids+=($tp)
      wait_for 10 grep -qs "listening on" "$run/tcpdump-$s.log" || fail "tcpdump did not start" "$run/tcpdump-$s.log"
      local took
      took=$(in_ns "$ns_cl" "$bin/bench_setup_compare" once -to "127.0.0.1:$port")
      sleep 0.5
      kill "$tp" 2>/dev/null || true
      wait "$tp" 2>/dev/null || true
      echo "trace of one set-up over $s ($took ms from the client's local connect to the echo), as the relay host sees it:"
      python3 "$here/bench/setup_trace.py" "$run/trace-$s.pcap" -relay "$ip_rl:$rport" -client "$ip_cl" -agent "$ip_ag" \
        -secure "$secure" -link-ms "$link" -until-ms "$took"
      echo
    done
  fi
}

echo "load: $(uptime)"
if [ -n "$loopback" ]; then run_set loopback; fi
if [ -n "$links" ]; then run_set links; fi
echo "load: $(uptime)"
