#!/usr/bin/env bash
# scripts/try.sh as a newcomer runs it on a machine without a desktop: it starts its demo
# desktop, takes a picture of it through the tunnel and stops everything it started; taken
# ports are refused with the setting that moves them; Ctrl+C while serving leaves nothing.
#
# Usage: try_test.sh FOLDER_WITH_TOLVANE_AGENT_AND_TOLVANE_RELAY
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/tolvane-try-test-XXXXXX)
holder="" other=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$other" ] && kill "$other" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}

# Free loopback ports, as the system hands them out.
read -r relay_port listen_port vnc_port taken_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
size=800x600

answers() { timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null; }
# Nothing that the run started is left: no program naming its state folder, no open port.
nothing_left() {
  local state=$1 port
  for _ in $(seq 1 20); do
    pgrep -f "$state" >/dev/null || break
    sleep 0.1
  done
  if pgrep -af "$state" >&2; then return 1; fi
  for port in "$relay_port" "$listen_port" "$vnc_port"; do
    if answers "$port"; then
      echo "127.0.0.1:$port still answers" >&2
      return 1
    fi
  done
}

# Every command line that try.sh gives our programs and the tools that handle its secrets is
# written down, so that the secrets can be looked for in them: each of these runs the real
# program with the same arguments after noting them.
spy=$work/spy
mkdir -p "$spy/bin" "$spy/path"
argv_log=$work/argv.log
: >"$argv_log"
spy_on() {  # spy_on WRAPPER REAL
  printf '#!/usr/bin/env bash\nprintf "%%s\\n" "$0 $*" >>%q\nexec %q "$@"\n' "$argv_log" "$2" >"$1"
  chmod +x "$1"
}
for program in tolvane-agent tolvane-relay; do spy_on "$spy/bin/$program" "$bin/$program"; done
for tool in xauth Xvfb x11vnc openssl vncsnapshot; do
  real=$(command -v "$tool") && spy_on "$spy/path/$tool" "$real"
done

# run_try STATE [SETTING=VALUE...]: try.sh with this test's ports and programs, stopping after
# the picture unless TOLVANE_TRY_ONCE=0 is among the settings. Every wait in it has a limit.
run_try() {
  local state=$1
  shift
  env PATH="$spy/path:$PATH" TOLVANE_TRY_BIN="$spy/bin" TOLVANE_TRY_DIR="$state" TOLVANE_TRY_DEMO=1 TOLVANE_TRY_ONCE=1 \
    TOLVANE_TRY_RELAY_PORT="$relay_port" TOLVANE_TRY_LISTEN="127.0.0.1:$listen_port" \
    TOLVANE_TRY_VNC_PORT="$vnc_port" TOLVANE_TRY_DESKTOP_SIZE="$size" "$@" \
    bash "$root/scripts/try.sh"
}

# --- The whole way once: the picture of the demo desktop through the tunnel -------------------

# Beside another agent of this user that holds the usual control channel (its relay never
# answers): the try's agent has a channel of its own.
env -u TOLVANE_CONTROL_NAME "$bin/tolvane-agent" run -relay "ws://127.0.0.1:$taken_port" -config "$work/other" \
  -target 127.0.0.1:1 </dev/null >"$work/other.out" 2>&1 &
other=$!
state=$work/once
(unset TOLVANE_CONTROL_NAME; run_try "$state") </dev/null >"$work/once.out" 2>"$work/once.err"
status=$?
check "another agent was running meanwhile" kill -0 "$other"
kill "$other" 2>/dev/null
wait "$other" 2>/dev/null
other=""
cat "$work/once.out"
cat "$work/once.err" >&2
check "try.sh stops with success after the picture" [ "$status" -eq 0 ]
picture=$state/desktop.png
check "it says where the picture is" grep -qF "picture through the tunnel:  $picture ($size)" "$work/once.out"
check "every step says its outcome on one line" \
  grep -qE '^agent: +online as [a-z2-7]{26}, forwarding to 127\.0\.0\.1:'"$vnc_port" "$work/once.out"
check "the picture is a PNG image of the demo desktop's size" \
  [ "$(identify -format '%m %wx%h' "$picture" 2>&1)" = "PNG $size" ]
# The clock window sits at +40+40, 640x120, in its own colour, on a black screen: a picture of an
# empty or another screen would not have it. Its text follows the fonts the machine has, so the
# checks look at the window's corners and at how much of the screen it covers.
pixel() { convert "$picture" -format "%[fx:int(255*p{$1,$2}.r)] %[fx:int(255*p{$1,$2}.g)] %[fx:int(255*p{$1,$2}.b)]" info:; }
# How many pixels have the window's colour (its text, in white, not counted).
window_pixels() {
  convert "$picture" -alpha off -fuzz 5% -fill black -opaque white -fill white -opaque '#1d3557' -fill black +opaque white \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}
# The window's area less its text: at least half of 640x120, at most all of it.
window_size_fits() {
  local n
  n=$(window_pixels) || return 1
  echo "window pixels: $n" >&2
  [ "$n" -ge $((640 * 120 / 2)) ] && [ "$n" -le $((640 * 120)) ]
}
near() {  # near "R G B" "R G B": every channel within 12
  local a b i
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  for i in 0 1 2; do
    local d=$((a[i] - b[i]))
    [ ${d#-} -le 12 ] || return 1
  done
}
check "the picture shows the demo desktop's window" near "$(pixel 43 43)" "29 53 87"
check "with its far corner where a window of its size has it" near "$(pixel 676 156)" "29 53 87"
check "and nothing of it beyond" near "$(pixel 684 164)" "0 0 0"
check "the window is of a window's size" window_size_fits
# Its line of text: white pixels inside it.
text_pixels() {
  convert "$picture" -crop 640x120+40+40 -alpha off -fuzz 20% -fill white -opaque white -fill black +opaque white \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}
check "with the clock's text in it" test "$(text_pixels)" -ge 300
check "and the black screen around it" near "$(pixel 700 500)" "0 0 0"
check "the VNC password file is private" [ "$(stat -c %a "$state/demo/vncpasswd")" = 600 ]
# No secret on a command line, where every user of the machine can read it: not the screen's
# cookie, not the invite's one-time secret, not the relay token.
cookie=$(xauth -f "$state/demo/xauthority" list 2>/dev/null | awk '{print $3}' | head -n 1)
pair_secret=$(grep -o 'tolvane-pair:1?[^ ]*' "$state/agent.out" | head -n 1 | grep -o '[?&]s=[^&]*' | cut -d= -f2)
token=$(head -n 1 "$state/relay-tokens")
check "xauth ran" grep -q '/xauth ' "$argv_log"
check "try.sh paired the client" grep -q 'tolvane-agent client .*-pair' "$argv_log"
for secret in "cookie:$cookie" "pairing secret:$pair_secret" "relay token:$token"; do
  check "the ${secret%%:*} is known to the test" [ -n "${secret#*:}" ]
  check "the ${secret%%:*} is on no command line" bash -c '! grep -qF -- "$1" "$2"' _ "${secret#*:}" "$argv_log"
done
check "nothing it started is left running" nothing_left "$state"
display=$(grep -o 'display :[0-9]*' "$work/once.out" | head -n 1 | cut -d: -f2)
check "the demo desktop's screen :$display is gone" test -n "$display" -a ! -e "/tmp/.X$display-lock"

# --- Taken ports: refused before anything starts, naming the setting that moves them ----------

python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("ready", flush=True)
time.sleep(300)' "$taken_port" >"$work/holder.out" &
holder=$!
for _ in $(seq 1 100); do
  grep -q ready "$work/holder.out" && break
  sleep 0.1
done
while read -r setting value; do
  state=$work/taken-$setting
  run_try "$state" "$setting=$value" </dev/null >"$work/taken.out" 2>"$work/taken.err"
  status=$?
  check "$setting taken: try.sh fails" [ "$status" -eq 1 ]
  check "$setting taken: the message names the setting" grep -q "is taken; choose another .* with $setting" "$work/taken.err"
  check "$setting taken: nothing is left running" nothing_left "$state"
done <<EOF
TOLVANE_TRY_RELAY_PORT $taken_port
TOLVANE_TRY_LISTEN 127.0.0.1:$taken_port
TOLVANE_TRY_VNC_PORT $taken_port
EOF
kill "$holder"
wait "$holder" 2>/dev/null
holder=""

# --- Ctrl+C while serving: everything stops -----------------------------------------------------

state=$work/serving
set -m  # its own process group, as in a terminal, where Ctrl+C reaches the whole group
run_try "$state" TOLVANE_TRY_ONCE=0 </dev/null >"$work/serve.out" 2>"$work/serve.err" &
try_pid=$!
set +m
for _ in $(seq 1 600); do
  grep -q "Ctrl+C stops everything" "$work/serve.out" && break
  kill -0 "$try_pid" 2>/dev/null || break
  sleep 0.1
done
check "try.sh keeps serving after the picture" grep -q "Point a VNC viewer at 127.0.0.1:$listen_port" "$work/serve.out"
kill -INT -- "-$try_pid"
wait "$try_pid"
status=$?
cat "$work/serve.out"
check "Ctrl+C ends try.sh (status $status)" [ "$status" -eq 130 ]
check "Ctrl+C: it says it stopped everything" grep -q "Stopped everything this script started." "$work/serve.out"
check "Ctrl+C: nothing is left running" nothing_left "$state"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
