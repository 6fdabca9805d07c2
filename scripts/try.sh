#!/usr/bin/env bash
# Runs the whole system on this machine: a relay on loopback, an agent that forwards to the
# local RDP (3389) or VNC (5900) server, and a desktop client paired with it that serves a
# local port. When neither server answers, it starts a small demo desktop of its own (a virtual
# X screen with a clock window, served by a VNC server on loopback) and forwards to that. It
# then takes a picture of the desktop through the tunnel, and keeps serving for your own RDP or
# VNC viewer until Ctrl+C, which stops everything it started.
#
# Settings (environment variables):
#   TOLVANE_TRY_DIR           state folder: keys, pairings, logs, the picture (default .try)
#   TOLVANE_TRY_RELAY_PORT    the relay's port on 127.0.0.1 (default 8080)
#   TOLVANE_TRY_LISTEN        where the client serves RDP/VNC viewers (default 127.0.0.1:13389)
#   TOLVANE_TRY_TARGET        the server to forward to (default 127.0.0.1:3389 if it answers,
#                             else 127.0.0.1:5900 if it answers, else the demo desktop)
#   TOLVANE_TRY_DEMO=1        use the demo desktop even when a server answers
#   TOLVANE_TRY_DISPLAY       the demo desktop's X display number (default the first free from 20)
#   TOLVANE_TRY_VNC_PORT      its VNC port on 127.0.0.1 (default 5900 + the display number)
#   TOLVANE_TRY_DESKTOP_SIZE  its size (default 1024x768)
#   TOLVANE_TRY_BIN           a folder with tolvane-agent and tolvane-relay already built: skips
#                             the package set-up and the build
#   TOLVANE_TRY_ONCE=1        stop everything after the picture instead of serving on
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

state=${TOLVANE_TRY_DIR:-$root/.try}
relay_port=${TOLVANE_TRY_RELAY_PORT:-8080}
listen=${TOLVANE_TRY_LISTEN:-127.0.0.1:13389}
target=${TOLVANE_TRY_TARGET:-}
demo=${TOLVANE_TRY_DEMO:-0}
display=${TOLVANE_TRY_DISPLAY:-}
vnc_port=${TOLVANE_TRY_VNC_PORT:-}
size=${TOLVANE_TRY_DESKTOP_SIZE:-1024x768}
bin=${TOLVANE_TRY_BIN:-}
once=${TOLVANE_TRY_ONCE:-0}
mkdir -p "$state"
chmod 700 "$state"
state=$(cd "$state" && pwd)

# --- Output: one line per step, and the end of the explaining log on a failure -------------

step() { printf '%-28s ' "$1:"; }
ok() { echo "$1"; }
# fail MESSAGE [LOG]: ends the step's line, explains, shows the log's last lines, and stops.
fail() {
  echo "failed"
  echo "  $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then
    echo "  last lines of $2:" >&2
    tail -n 15 "$2" | sed 's/^/  | /' >&2
  fi
  exit 1
}

# --- Everything started is stopped on every way out --------------------------------------

pids=()    # our programs: they end cleanly on an interrupt
others=()  # the demo desktop and helpers such as the log follower
stopped=0
stop() {
  [ $stopped -eq 1 ] && return
  stopped=1
  local all=() pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null && all+=("$pid"); done
  for pid in "${others[@]}"; do kill -TERM "$pid" 2>/dev/null && all+=("$pid"); done
  # Whatever has not ended within 5 seconds is killed.
  for _ in $(seq 1 50); do
    local left=0
    for pid in "${all[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ $left -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${all[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$state/agent.in"
  echo "Stopped everything this script started."
}
trap 'stop' EXIT
trap 'echo; stop; trap - EXIT; exit 130' INT TERM

# answers HOST PORT: something accepts TCP connections there.
answers() { timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$1" "$2" 2>/dev/null; }

# quietly COMMAND...: runs it without its output. (A redirection on a whole function call would
# also swallow what an interrupt's clean-up says while it runs.)
quietly() { "$@" >/dev/null 2>&1; }

# wait_for SECONDS PID COMMAND...: runs COMMAND every 0.1 s until it succeeds (0), the
# program PID ends (1) or the time is up (2).
wait_for() {
  local tries=$(($1 * 10)) pid=$2
  shift 2
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || { "$@" && return 0; return 1; }
    sleep 0.1
  done
  return 2
}

# --- Set-up and build --------------------------------------------------------------------

if [ -z "$bin" ]; then
  step "Debian packages"
  bash scripts/setup.sh try >"$state/setup.log" 2>&1 || fail "installing the Debian packages failed" "$state/setup.log"
  if grep -q '^Installing:' "$state/setup.log"; then
    ok "installed $(grep '^Installing:' "$state/setup.log" | cut -d' ' -f2- | wc -w) missing"
  else
    ok "all present"
  fi
  step "build"
  start=$SECONDS
  # A build folder of its own, without the tests (whose libraries the try does not install).
  { cmake -S . -B build-try -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF &&
    cmake --build build-try --target tolvane-agent tolvane-relay; } >"$state/build.log" 2>&1 ||
    fail "the build failed" "$state/build.log"
  if ! grep -q 'Linking' "$state/build.log"; then
    ok "up to date (build-try/)"
  else
    ok "built tolvane-agent and tolvane-relay in $((SECONDS - start))s (build-try/)"
  fi
  bin=$root/build-try
fi
for program in tolvane-agent tolvane-relay; do
  [ -x "$bin/$program" ] || { step "programs"; fail "$bin/$program is missing (TOLVANE_TRY_BIN names the folder)"; }
done

# --- Ports and the target ----------------------------------------------------------------

case "$relay_port" in
  '' | *[!0-9]*) step "relay port"; fail "TOLVANE_TRY_RELAY_PORT=$relay_port is not a port number" ;;
esac
listen_host=${listen%:*}
listen_port=${listen##*:}
if [ "$listen_host" = "$listen" ] || [ -z "$listen_port" ]; then
  step "client address"
  fail "TOLVANE_TRY_LISTEN=$listen: want host:port"
fi
if answers 127.0.0.1 "$relay_port"; then
  step "relay port"
  fail "127.0.0.1:$relay_port is taken; choose another port with TOLVANE_TRY_RELAY_PORT"
fi
if answers "${listen_host:-127.0.0.1}" "$listen_port"; then
  step "client address"
  fail "$listen is taken; choose another address with TOLVANE_TRY_LISTEN"
fi

step "target"
if [ -n "$target" ]; then
  ok "$target (chosen by TOLVANE_TRY_TARGET)"
  demo=0
elif [ "$demo" = 1 ]; then
  ok "the demo desktop (TOLVANE_TRY_DEMO=1)"
elif answers 127.0.0.1 3389; then
  target=127.0.0.1:3389
  ok "$target: an RDP server answers there, so no demo desktop"
elif answers 127.0.0.1 5900; then
  target=127.0.0.1:5900
  ok "$target: a VNC server answers there, so no demo desktop"
else
  demo=1
  ok "the demo desktop: nothing answers on 127.0.0.1:3389 or :5900"
fi

# --- The demo desktop: a virtual X screen with a clock window, and a VNC server on loopback ---

display_free() { [ ! -e "/tmp/.X$1-lock" ] && [ ! -e "/tmp/.X11-unix/X$1" ]; }

if [ "$demo" = 1 ]; then
  step "demo desktop"
  for tool in Xvfb xauth xdpyinfo xclock x11vnc openssl; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
  done
  if [ -n "$display" ]; then
    case "$display" in '' | *[!0-9]*) fail "TOLVANE_TRY_DISPLAY=$display is not a display number" ;; esac
    display_free "$display" || fail "X display :$display is taken; choose another with TOLVANE_TRY_DISPLAY"
  else
    for n in $(seq 20 99); do
      if display_free "$n" && { [ -n "$vnc_port" ] || ! answers 127.0.0.1 $((5900 + n)); }; then
        display=$n
        break
      fi
    done
    [ -n "$display" ] || fail "no free X display from :20 to :99; choose one with TOLVANE_TRY_DISPLAY"
  fi
  vnc_port=${vnc_port:-$((5900 + display))}
  if answers 127.0.0.1 "$vnc_port"; then
    fail "127.0.0.1:$vnc_port (the demo desktop's VNC port) is taken; choose another port with TOLVANE_TRY_VNC_PORT"
  fi
  case "$size" in
    [1-9]*x[1-9]*) ;;
    *) fail "TOLVANE_TRY_DESKTOP_SIZE=$size: want WIDTHxHEIGHT" ;;
  esac
  desk=$state/demo
  rm -rf "$desk"
  mkdir -m 700 "$desk"
  # Only holders of a fresh cookie may draw on the screen. The cookie goes to xauth on standard
  # input (printf is the shell's own), never on a command line that other users can read.
  (umask 077; printf 'add :%s . %s\n' "$display" "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" |
    xauth -f "$desk/xauthority" source -) >"$state/xauth.log" 2>&1 || fail "could not make the screen's cookie" "$state/xauth.log"
  export XAUTHORITY=$desk/xauthority
  Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp -auth "$desk/xauthority" >"$state/xvfb.log" 2>&1 &
  others+=($!)
  wait_for 10 "${others[-1]}" quietly xdpyinfo -display ":$display" ||
    fail "the virtual screen :$display did not start (choose another display with TOLVANE_TRY_DISPLAY)" "$state/xvfb.log"
  name=$(hostname)
  # A window of a fixed size at a fixed place, and no terminal (a chroot may have no ptys): the
  # clock draws its line in X's own 10x20 font (xfonts-base), at once, whatever else the machine
  # has.
  xclock -display ":$display" -geometry 640x120+40+40 -digital -update 1 -padding 20 -norender -font 10x20 \
    -strftime "Tolvane demo desktop on ${name//\%/%%}   %F %T" \
    -bg '#1d3557' -fg white -title "Tolvane demo desktop" >"$state/xclock.log" 2>&1 &
  others+=($!)
  wait_for 10 "${others[-1]}" quietly xwininfo -display ":$display" -name "Tolvane demo desktop" ||
    fail "the demo desktop's clock did not start" "$state/xclock.log"
  # A fresh one-time password, in the obscured form VNC servers and viewers read: it is given
  # to openssl on standard input, never on a command line.
  password=""
  while [ ${#password} -lt 8 ]; do
    password+=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  done
  password=${password:0:8}
  (umask 077; printf '%s' "$password" |
    openssl enc -des-ecb -nopad -nosalt -K e84ad660c4721ae0 -provider legacy -provider default \
      -out "$desk/vncpasswd") || fail "could not write the VNC password file"
  x11vnc -display ":$display" -auth "$desk/xauthority" -rfbport "$vnc_port" -listen 127.0.0.1 -localhost \
    -noipv6 -rfbauth "$desk/vncpasswd" -forever -shared -norc -o "$state/x11vnc.log" >/dev/null 2>&1 &
  others+=($!)
  if ! wait_for 15 "${others[-1]}" answers 127.0.0.1 "$vnc_port"; then
    fail "the VNC server did not start on 127.0.0.1:$vnc_port (choose another port with TOLVANE_TRY_VNC_PORT)" \
      "$state/x11vnc.log"
  fi
  target=127.0.0.1:$vnc_port
  ok "display :$display, $size, VNC on $target (TOLVANE_TRY_DISPLAY, TOLVANE_TRY_VNC_PORT move them)"
fi

# --- Relay, agent and client ---------------------------------------------------------------

# A relay access token of our own, kept between runs.
if [ ! -s "$state/relay-tokens" ]; then
  (umask 077; head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$state/relay-tokens")
fi
TOLVANE_RELAY_TOKEN=$(head -n 1 "$state/relay-tokens")
export TOLVANE_RELAY_TOKEN
# The relay serves wss, as on the internet, under an ECDSA P-256 certificate for 127.0.0.1
# that is made once and kept (made anew a day before it expires); the agent and the client
# trust it through SSL_CERT_FILE.
if ! [ -s "$state/relay.key" ] || ! openssl x509 -checkend 86400 -noout -in "$state/relay.crt" >/dev/null 2>&1; then
  if ! (umask 077; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$state/relay.key" -out "$state/relay.crt") >"$state/openssl.log" 2>&1; then
    step "relay"
    fail "could not make the relay's certificate" "$state/openssl.log"
  fi
fi
export SSL_CERT_FILE=$state/relay.crt
export TOLVANE_RELAY=wss://127.0.0.1:$relay_port

step "relay"
"$bin/tolvane-relay" -listen "127.0.0.1:$relay_port" -tokens "$state/relay-tokens" \
  -cert "$state/relay.crt" -key "$state/relay.key" 2>"$state/relay.log" &
pids+=($!)
wait_for 10 "${pids[-1]}" grep -q "listening on" "$state/relay.log" ||
  fail "the relay did not start (is 127.0.0.1:$relay_port taken? choose another port with TOLVANE_TRY_RELAY_PORT)" \
    "$state/relay.log"
ok "$TOLVANE_RELAY (log: $state/relay.log)"

step "agent"
: >"$state/agent.out"
# The agent reads Enter presses from standard input; a pipe that this script holds open keeps
# it from seeing the end of its input, and carries the user's Enter presses to it.
rm -f "$state/agent.in"
mkfifo -m 600 "$state/agent.in"
exec 3<>"$state/agent.in"
# A control channel of its own, so that it runs beside an agent that already runs here (whose
# pair, devices and revoke stay as they are).
export TOLVANE_CONTROL_NAME=${TOLVANE_CONTROL_NAME:-tolvane-try-$(id -u)-$relay_port}
agent_args=(run -pair -config "$state/agent")
[ -n "$target" ] && agent_args+=(-target "$target")
[ -n "${name:-}" ] && agent_args+=(-name "$name")
"$bin/tolvane-agent" "${agent_args[@]}" <&3 >"$state/agent.out" 2>"$state/agent.log" &
pids+=($!)
uri=""
have_code() {
  uri=$(grep -o 'tolvane-pair:1?[^ ]*' "$state/agent.out" | head -n 1 || true)
  [ -n "$uri" ]
}
wait_for 20 "${pids[-1]}" have_code || fail "the agent printed no pairing code" "$state/agent.log"
wait_for 20 "${pids[-1]}" grep -q "online as" "$state/agent.log" ||
  fail "the agent did not get online at the relay" "$state/agent.log"
ok "$(grep -o 'online as [^ ]*' "$state/agent.log" | head -n 1), forwarding to ${target:-its default} (log: $state/agent.log)"

step "pairing a desktop client"
# The invite's one-time secret goes to the client on standard input, not on its command line.
if ! printf '%s\n' "$uri" | "$bin/tolvane-agent" client -config "$state/client" -pair - >"$state/pair.out" 2>"$state/pair.log"; then
  cat "$state/pair.out" >>"$state/pair.log"
  fail "the client could not pair with the agent (the agent's log: $state/agent.log)" "$state/pair.log"
fi
ok "$(head -n 1 "$state/pair.out")"

step "client"
"$bin/tolvane-agent" client -config "$state/client" -listen "$listen" 2>"$state/client.log" &
pids+=($!)
wait_for 10 "${pids[-1]}" grep -q "point an" "$state/client.log" ||
  fail "the client did not start serving (is $listen taken? choose another address with TOLVANE_TRY_LISTEN)" \
    "$state/client.log"
ok "serving on $listen (log: $state/client.log)"

# --- The picture through the tunnel --------------------------------------------------------

if [ "$demo" = 1 ]; then
  step "picture through the tunnel"
  command -v vncsnapshot >/dev/null || fail "vncsnapshot is missing: run scripts/setup.sh"
  picture=$state/desktop.png
  rm -f "$picture" "$state/desktop.jpg"
  # The host::port form names a TCP port rather than a VNC display number.
  timeout 60 vncsnapshot -quiet -passwd "$desk/vncpasswd" "${listen_host:-127.0.0.1}::$listen_port" \
    "$state/desktop.jpg" >"$state/snapshot.log" 2>&1 ||
    fail "no picture came through the tunnel (the client's log: $state/client.log)" "$state/snapshot.log"
  convert "$state/desktop.jpg" "$picture" 2>>"$state/snapshot.log" ||
    fail "the picture could not be converted" "$state/snapshot.log"
  rm -f "$state/desktop.jpg"
  ok "$picture ($(identify -format '%wx%h' "$picture"))"
else
  echo "(no picture: the target is your own server, whose password this script does not know)"
fi

if [ "$once" = 1 ]; then
  exit 0
fi

# --- Serving until Ctrl+C ------------------------------------------------------------------

echo
if [ "$demo" = 1 ]; then
  echo "Point a VNC viewer at $listen; the demo desktop's one-time password is $password"
  echo "(or: vncviewer -passwd $desk/vncpasswd ${listen_host:-127.0.0.1}::$listen_port)."
else
  proto=RDP
  case "${target##*:}" in 59??) proto=VNC ;; esac
  echo "Point an $proto client at $listen to reach $target through the tunnel."
fi
echo "Press Enter for a QR code to pair a phone as well; Ctrl+C stops everything."
echo
tail -q -n 0 -f "$state/agent.out" "$state/agent.log" "$state/client.log" &
others+=($!)
# Enter presses go to the agent, which shows a new pairing code for each.
while IFS= read -r _; do
  echo >&3
done
wait
