#!/usr/bin/env bash
# Runs the whole system on this machine: a relay on loopback, an agent that forwards to the
# local RDP (3389) or VNC (5900) server, and a desktop client paired with it that serves a
# local port. Point an RDP or VNC client at the port it prints. Ctrl+C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tolvane-agent tolvane-relay

state=${TOLVANE_TRY_DIR:-$PWD/.try}
relay_port=${TOLVANE_TRY_RELAY_PORT:-8080}
listen=${TOLVANE_TRY_LISTEN:-127.0.0.1:13389}
mkdir -p "$state"
chmod 700 "$state"

# A relay access token of our own, kept between runs.
if [ ! -s "$state/relay-tokens" ]; then
  (umask 077; head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$state/relay-tokens")
fi
export TOLVANE_RELAY_TOKEN=$(head -n 1 "$state/relay-tokens")
export TOLVANE_RELAY=ws://127.0.0.1:$relay_port

pids=()    # our programs: they end cleanly on an interrupt
others=()  # helpers such as the log follower
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${others[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Stopped."
}
trap stop INT TERM EXIT

echo "== starting tolvane-relay on 127.0.0.1:$relay_port"
build/tolvane-relay -listen "127.0.0.1:$relay_port" -tokens "$state/relay-tokens" 2>"$state/relay.log" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "listening on" "$state/relay.log" && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "the relay did not start (is 127.0.0.1:$relay_port taken? set TOLVANE_TRY_RELAY_PORT); its log:" >&2
    cat "$state/relay.log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "== starting tolvane-agent run -pair (log: $state/agent.log)"
: >"$state/agent.out"
# The agent reads Enter presses from standard input; a pipe that this script holds open keeps
# it from seeing the end of its input.
rm -f "$state/agent.in"
mkfifo -m 600 "$state/agent.in"
exec 3<>"$state/agent.in"
build/tolvane-agent run -pair -config "$state/agent" <&3 >"$state/agent.out" 2>"$state/agent.log" &
pids+=($!)

uri=""
for _ in $(seq 1 100); do
  uri=$(grep -o 'tolvane-pair:1?[^ ]*' "$state/agent.out" | head -n 1 || true)
  [ -n "$uri" ] && break
  sleep 0.1
done
if [ -z "$uri" ]; then
  echo "the agent printed no pairing code; its log:" >&2
  cat "$state/agent.log" >&2
  exit 1
fi
cat "$state/agent.out"

# Wait until the agent is online before pairing through the relay.
for _ in $(seq 1 100); do
  grep -q "online as" "$state/agent.log" && break
  sleep 0.1
done

echo "== pairing a desktop client with that code"
build/tolvane-agent client -config "$state/client" -pair "$uri"

echo "== serving the client on $listen (Ctrl+C stops everything)"
build/tolvane-agent client -config "$state/client" -listen "$listen" &
pids+=($!)
tail -n +1 -f "$state/agent.log" &
others+=($!)
wait
