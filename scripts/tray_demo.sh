#!/usr/bin/env bash
# Shows tolvane-tray.exe under Wine on a virtual screen and saves a screenshot: a Linux relay,
# tolvane-agent.exe online at it, the tray with its pairing window open.
#   scripts/tray_demo.sh [screenshot.png]
# Needs the Windows build in build-win (tolvane-agent, tolvane-tray) and the Linux relay in
# build (tolvane-relay); BUILD_WIN and BUILD name other folders. Uses a Wine prefix of its own,
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-tray-demo.png}")
win=${BUILD_WIN:-build-win}
lin=${BUILD:-build}
for f in "$win/tolvane-agent.exe" "$win/tolvane-tray.exe" "$lin/tolvane-relay"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build it first (see README)" >&2; exit 1; }
done

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits up to $2 seconds for the text $3 in the file $1.
await() {
  for _ in $(seq "$2"); do grep -q "$3" "$1" 2>/dev/null && return 0; sleep 1; done
  echo "timed out waiting for '$3' in $1:" >&2
  cat "$1" >&2
  return 1
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
pids+=($!)
await "$tmp/display" 30 .
export DISPLAY=:$(cat "$tmp/display")

token=demo-$RANDOM$RANDOM
echo "$token" >"$tmp/tokens"
"$lin/tolvane-relay" -listen 127.0.0.1:0 -tokens "$tmp/tokens" 2>"$tmp/relay.log" &
pids+=($!)
await "$tmp/relay.log" 30 "listening on"
relay=$(grep -o 'ws://127\.0\.0\.1:[0-9]*' "$tmp/relay.log" | head -n 1)

echo "Starting Wine (the first start of a prefix takes a while)..."
wineboot -i >/dev/null 2>&1 || true
export TOLVANE_RELAY=$relay TOLVANE_RELAY_TOKEN=$token TOLVANE_CONTROL_NAME=tolvane-demo-$$
wine "$win/tolvane-agent.exe" run -config "Z:${tmp//\//\\}\\agent" -target 127.0.0.1:3389 -name "Demo PC" \
  >"$tmp/agent.out" 2>"$tmp/agent.log" &
pids+=($!)
await "$tmp/agent.log" 120 "online as"

# -test-pair: the tray clicks its own "Pair a phone…" item once the menu has it.
wine "$win/tolvane-tray.exe" -test-pair >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 120); do
  import -window root "$out"
  if uri=$(zbarimg --raw -q "$out" 2>/dev/null); then
    echo "Screenshot: $out"
    echo "Its QR code reads: $uri"
    exit 0
  fi
  sleep 1
done
echo "no pairing window with a readable QR code after 2 minutes; last screenshot: $out" >&2
exit 1
