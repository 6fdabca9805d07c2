# Sourced by the comparison benches: failing with the end of a log, waiting for a condition, and
# starting our relay, agent and client.
# The sourcing script sets bench_name first.

# Says $1, prints the end of the log $2 (when given) and exits with status 1.
fail() {
  echo "$bench_name: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# Starts our relay (wss when TOLVANE_BENCH_WSS=1, under a certificate made for the run) and an
# agent serving 127.0.0.1:$sink, from the programs in $bin, with their files in $tmp; their pids
# go to pids. Sets token, scheme, relay (its URL), relay_pid, agent_pid and uri (the agent's
# pairing URI).
start_relay_and_agent() {
  token=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  # Secrets go to the programs in files and on standard input, never on a command line.
  (umask 077; printf '%s\n' "$token" >"$tmp/relay-token")
  relay_tls=()
  scheme=ws
  if [ "${TOLVANE_BENCH_WSS:-}" = 1 ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/relay.key" -out "$tmp/relay.crt" 2>"$tmp/openssl.log" ||
      fail "could not make the relay's certificate" "$tmp/openssl.log"
    relay_tls=(-cert "$tmp/relay.crt" -key "$tmp/relay.key")
    export SSL_CERT_FILE="$tmp/relay.crt"
    scheme=wss
  fi
  "$bin/tolvane-relay" -listen 127.0.0.1:0 -tokens "$tmp/relay-token" "${relay_tls[@]}" 2>"$tmp/relay.log" &
  relay_pid=$!
  pids+=($relay_pid)
  wait_for 10 grep -q "listening on" "$tmp/relay.log" || fail "the relay did not start" "$tmp/relay.log"
  relay=$(grep -o "listening on $scheme://[^ ]*" "$tmp/relay.log" | head -n 1 | cut -d' ' -f3)
  [ -n "$relay" ] || fail "the relay names no $scheme:// address" "$tmp/relay.log"

  mkfifo -m 600 "$tmp/agent.in"
  exec 3<>"$tmp/agent.in"
  "$bin/tolvane-agent" run -pair -config "$tmp/agent" -relay "$relay" -target "127.0.0.1:$sink" \
    <&3 >"$tmp/agent.out" 2>"$tmp/agent.log" &
  agent_pid=$!
  pids+=($agent_pid)
  wait_for 20 grep -q "online as" "$tmp/agent.log" || fail "the agent did not get online" "$tmp/agent.log"
  wait_for 10 grep -q 'tolvane-pair:1?' "$tmp/agent.out" || fail "the agent printed no pairing code" "$tmp/agent.log"
  uri=$(grep -o 'tolvane-pair:1?[^ ]*' "$tmp/agent.out" | head -n 1)
}

# Starts our client, paired already (in $tmp/client), serving a local port; its pid goes to pids.
# Sets client_pid and ours (the address it serves).
start_client() {
  "$bin/tolvane-agent" client -config "$tmp/client" -relay "$relay" -token-file "$tmp/relay-token" -listen 127.0.0.1:0 \
    2>"$tmp/client.log" &
  client_pid=$!
  pids+=($client_pid)
  wait_for 10 grep -q "point an" "$tmp/client.log" || fail "the client did not start" "$tmp/client.log"
  ours=$(grep -o 'client at [^ ]*' "$tmp/client.log" | head -n 1 | cut -d' ' -f3)
}
