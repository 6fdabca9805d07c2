#!/usr/bin/env bash
# The Debian package on a freshly booted minimal Debian 12, as an operator meets it: a root file
# system from debootstrap (minbase with systemd; made once, then kept as a tarball), booted with
# systemd-nspawn -b on a private network, then inside it:
#   - the package installs; its agent unit does not start without a relay of its own;
#   - the README's relay steps, word for word, start the relay service, and reload works;
#   - tolvane-agent install gets the agent online; status says so; a member of the group
#     tolvane pairs (a desktop client), a stranger is refused;
#   - systemctl restart keeps the agent's ID and phones; install again changes its name only;
#   - with the service stopped, devices and revoke act on the service's phones (as root), and
#     the service reads them afterwards; an ordinary user is told where they are;
#   - the journal has priorities and no second date; a bad -relay fails with status 2;
#   - apt-get remove leaves nothing running and nothing answering; apt-get purge leaves none of
#     the package's files and state.
# Every mount and process it made is gone on every way out (the container's processes live in
# its own PID namespace, which ends with its first process; its mounts in its own namespace).
#
# Usage (as root): boot_test.sh PACKAGE.deb [README]
# Settings: TOLVANE_BOOT_CACHE (the root file system's tarball, default
# ~/.cache/tolvane/debian12-systemd.tar), TOLVANE_BOOT_KEEP=1 (keep the root file system).
set -uo pipefail
[ "$(id -u)" = 0 ] || { echo "boot_test.sh: run as root (debootstrap, systemd-nspawn)" >&2; exit 2; }
deb=$(realpath "${1:?usage: boot_test.sh PACKAGE.deb [README]}")
readme=$(realpath "${2:-$(dirname "$0")/../../README.md}")
cache=${TOLVANE_BOOT_CACHE:-$HOME/.cache/tolvane/debian12-systemd.tar}
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || { echo "boot_test.sh: $tool is missing (bash scripts/setup.sh test)" >&2; exit 2; }
done
SECONDS=0

root="" nspawn="" leader="" log=""
finish() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # An orderly power-off first; the container's first process ends everything in it.
    kill -TERM "$nspawn" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  if [ -n "$root" ]; then
    # Nothing of the container may stay mounted here (nspawn mounts in a namespace of its own).
    findmnt -rn -o TARGET | grep -F "$root/" | sort -r | while read -r m; do umount -l "$m"; done
    if [ "${TOLVANE_BOOT_KEEP:-0}" = 1 ]; then
      echo "kept: $root"
    elif ! findmnt -rn -o TARGET | grep -qF "$root"; then
      rm -rf --one-file-system "$root"
    fi
  fi
  [ -n "$log" ] && [ $status -ne 0 ] && { echo "--- the container's console:"; tail -n 30 "$log"; } >&2
  [ -n "$log" ] && rm -f "$log"
  echo "boot test: $([ $status -eq 0 ] && echo passed || echo FAILED) after ${SECONDS}s"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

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
die() { echo "boot test: $*" >&2; exit 1; }

# --- The root file system -------------------------------------------------------------------

if [ ! -s "$cache" ]; then
  echo "making a minimal Debian 12 with systemd (once; kept in $cache)"
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
  [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  tmp=$(mktemp -d /tmp/tolvane-debootstrap.XXXXXX)
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libssl3,openssl bookworm "$tmp" \
    "${mirror:-http://deb.debian.org/debian}" >"$tmp.log" 2>&1; then
    tail -n 5 "$tmp.log" >&2
    rm -rf --one-file-system "$tmp" "$tmp.log"
    die "debootstrap failed"
  fi
  rm -f "$tmp.log"
  mkdir -p "$(dirname "$cache")"
  tar -C "$tmp" -cf "$cache.new" . && mv "$cache.new" "$cache"
  rm -rf --one-file-system "$tmp"
fi
root=$(mktemp -d /tmp/tolvane-boot.XXXXXX)
tar -C "$root" -xf "$cache" || die "unpacking $cache failed"
chmod 755 "$root"
mkdir -p "$root/src/build" "$root/src/deploy"
cp "$deb" "$root/src/build/"
echo "tolvane-boot" >"$root/etc/hostname"
echo "made $root in ${SECONDS}s"

# --- Boot -----------------------------------------------------------------------------------

log=$(mktemp /tmp/tolvane-boot-console.XXXXXX)
machine=tolvane-boot-$$
systemd-nspawn -q -b -D "$root" -M "$machine" --register=no --keep-unit --private-network \
  --console=pipe </dev/null >"$log" 2>&1 &
nspawn=$!
for _ in $(seq 1 300); do
  for pid in $(pgrep -P "$nspawn"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && leader=$pid
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || die "systemd-nspawn ended"
  sleep 0.1
done
[ -n "$leader" ] || die "the container's systemd did not start"

# ct CMD...: runs in the container as root, with a clean environment.
ct() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid --root -- \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 /bin/sh -c 'cd /src && exec "$@"' sh "$@"
}
# as USER CMD...: the same as an ordinary user, with the user's groups.
as() {
  local user=$1
  shift
  ct runuser -u "$user" -- env HOME="/home/$user" "$@"
}
# Until its systemd answers on its bus (it has just started), then until it has booted.
for _ in $(seq 1 300); do
  state=$(timeout 90 nsenter --target "$leader" --mount --pid -- systemctl is-system-running --wait 2>&1)
  case "$state" in *"Failed to connect to bus"*) sleep 0.1 ;; *) break ;; esac
done
echo "booted in ${SECONDS}s: $state"
[ "$state" = running ] || [ "$state" = degraded ] || die "the container did not finish booting ($state)"

ct true || die "cannot run commands in the container"

# wait_for SECONDS CMD...: until CMD succeeds.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
answers() { ct bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
# The relay's health check as HAProxy asks it (the README's relay takes loopback connections only
# with a PROXY header).
healthz() {
  ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080
    printf "PROXY TCP4 127.0.0.1 127.0.0.1 40000 8080\r\nGET /healthz HTTP/1.0\r\n\r\n" >&3; cat <&3' 2>/dev/null
}
running() { ct sh -c 'cat /proc/[0-9]*/comm 2>/dev/null' | grep -Eqx 'tolvane-(agent|relay)'; }
json_field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }
# The checks run their commands in bash -c, which needs these.
export leader
export -f ct as wait_for answers healthz running json_field

# --- The package ------------------------------------------------------------------------------

out=$(ct apt-get install -y -q ./build/"$(basename "$deb")" 2>&1)
check "the package installs with the dependencies a minimal Debian 12 has" \
  bash -c 'grep -q "Setting up tolvane" <<<"$1"' _ "$out" || echo "$out" | tail -n 5 >&2
check "the man pages are there" ct test -s /usr/share/man/man1/tolvane-agent.1.gz -a -s /usr/share/man/man1/tolvane-relay.1.gz
check "no unit is enabled by the package" bash -c '! ct systemctl --quiet is-enabled tolvane-agent tolvane-relay' 
# The packaged agent unit without a relay of its own: it does not start, and says why.
ct systemctl start tolvane-agent >/dev/null 2>&1
sleep 1
check "the packaged agent unit does not start without TOLVANE_RELAY" bash -c \
  '[ "$(ct systemctl show -p ActiveState --value tolvane-agent)" = failed ] && [ "$(ct systemctl show -p ExecMainStatus --value tolvane-agent)" = 2 ]'
check "its journal says why, as an error" bash -c \
  'ct journalctl -u tolvane-agent -p err -o cat | grep -q "no relay is set: put TOLVANE_RELAY=wss://... in /etc/default/tolvane-agent"'
sleep 11
check "and it is not restarted again and again" \
  bash -c '[ "$(ct systemctl show -p NRestarts --value tolvane-agent)" = 0 ]'
ct systemctl reset-failed tolvane-agent >/dev/null 2>&1

# --- The README's relay steps, word for word ---------------------------------------------------

steps=$(awk '/^# Relay access tokens/{on=1} on{print} on && /^systemctl enable --now tolvane-relay/{exit}' "$readme")
[ -n "$steps" ] || die "the README's relay steps are not where this test looks for them"
echo "$steps" | sed 's/^/  | /'
out=$(ct bash -euo pipefail -c "$steps" 2>&1)
check "the README's relay steps succeed" test $? -eq 0 || echo "$out" >&2
check "the relay service runs" wait_for 10 ct systemctl --quiet is-active tolvane-relay
check "the relay answers its health check" bash -c 'healthz | grep -q "^ok"'
# Without HAProxy in front (this test has none): the relay on loopback for the agent to reach.
ct sh -c 'echo "TOLVANE_RELAY_FLAGS=\"-listen 127.0.0.1:8080 -tokens /etc/tolvane/relay-tokens -drain-delay 1s\"" \
  >>/etc/default/tolvane-relay && systemctl restart tolvane-relay'
check "a minimal Debian has no /bin/kill, which the reload does without" bash -c '! ct test -e /bin/kill'
ct bash -c 'openssl rand -base64 32 >>/etc/tolvane/relay-tokens'
check "systemctl reload tolvane-relay reads the tokens again" ct systemctl reload tolvane-relay
check "and the relay says so" wait_for 5 bash -c \
  'ct journalctl -u tolvane-relay -o cat | grep -q "hangup: accepting 2 relay access tokens"'
check "the relay's journal lines carry no date of their own" bash -c \
  '! ct journalctl -u tolvane-relay -o cat | grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} "'

# --- The agent as a service ------------------------------------------------------------------

out=$(ct tolvane-agent install -relay relay.example 2>&1)
check "install with a relay URL that can never work fails with status 2" test $? -eq 2
check "and changes nothing" bash -c '! ct test -e /etc/systemd/system/tolvane-agent.service'
out=$(ct tolvane-agent install -relay ws://127.0.0.1:8080 -name "Test Box" 2>&1)
check "tolvane-agent install succeeds" test $? -eq 0 || echo "$out" >&2
check "the agent comes online (status exits 0)" wait_for 20 ct tolvane-agent status
status=$(ct tolvane-agent status 2>&1)
echo "$status" | sed 's/^/  | /'
check "status names the service, its name and relay" bash -c \
  'grep -q "^Agent:   running as the service tolvane-agent" <<<"$1" && grep -q "^Name:    Test Box" <<<"$1" &&
   grep -q "^Relay:   ws://127.0.0.1:8080" <<<"$1"' _ "$status"
id=$(ct tolvane-agent status -json | json_field id)
check "status -json gives the agent's ID" test -n "$id"
check "the agent's warning (nothing to forward to) is a warning in the journal" bash -c \
  'ct journalctl -u tolvane-agent -p warning -o cat | grep -q "^nothing answers on 127.0.0.1:3389 or :5900"'
check "its other lines are information, without a date of their own" bash -c \
  'ct journalctl -u tolvane-agent -p info -o cat | grep -q "^service started (tolvane-agent " &&
   ! ct journalctl -u tolvane-agent -p warning -o cat | grep -q "^service started" &&
   ! ct journalctl -u tolvane-agent -o cat | grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} "'

ct useradd -m -G tolvane alice
ct useradd -m bob
pairing=$(as alice tolvane-agent pair 2>&1)
check "a member of the group tolvane gets a pairing code" grep -q "tolvane-pair:1?" <<<"$pairing"
uri=$(grep -o 'tolvane-pair:1?[^ ]*' <<<"$pairing" | head -n 1)
refused=$(as bob tolvane-agent pair 2>&1)
check "someone else is refused" bash -c 'grep -q "permission denied" <<<"$1"' _ "$refused"
out=$(ct bash -c "head -n 1 /etc/tolvane/relay-tokens >/root/token && echo '$uri' |
  tolvane-agent client -relay ws://127.0.0.1:8080 -token-file /root/token -pair -" 2>&1)
check "a desktop client pairs through the relay" grep -q "^Paired with Test Box" <<<"$out" || echo "$out" >&2
check "devices lists it" bash -c 'as alice tolvane-agent devices | grep -q "(tolvane-agent client)"'

ct systemctl restart tolvane-agent
check "after systemctl restart the agent is online again" wait_for 20 ct tolvane-agent status
check "with the same ID" bash -c '[ "$(ct tolvane-agent status -json | json_field id)" = "$1" ]' _ "$id"
check "and its phone" bash -c 'ct tolvane-agent devices | grep -q "(tolvane-agent client)"'
out=$(ct tolvane-agent install -name "Front Desk" 2>&1)
check "install again changes the name" bash -c 'wait_for 20 bash -c "ct tolvane-agent status | grep -q \"^Name:    Front Desk\""'
check "and keeps the ID, the relay and the phone" bash -c \
  '[ "$(ct tolvane-agent status -json | json_field id)" = "$1" ] && ct tolvane-agent status | grep -q "^Relay:   ws://127.0.0.1:8080" &&
   ct tolvane-agent devices | grep -q "(tolvane-agent client)"' _ "$id"

# The service stopped: devices and revoke find its phones.
ct systemctl stop tolvane-agent
check "stopped, status says the service is installed and exits 1" bash -c \
  'out=$(ct tolvane-agent status); [ $? -eq 1 ] && grep -q "The service is installed" <<<"$out"'
check "devices (as root) lists the service's phone" bash -c 'ct tolvane-agent devices | grep -q "(tolvane-agent client)"'
refused=$(as alice tolvane-agent devices 2>&1)
check "an ordinary user is told where the phones are and what it takes" bash -c \
  'grep -q "/var/lib/tolvane-agent" <<<"$1" && grep -q sudo <<<"$1"' _ "$refused"
phone=$(ct tolvane-agent devices | awk 'NR == 2 {print $(NF - 2)}')
check "revoke (as root) removes it" bash -c 'ct tolvane-agent revoke "$1" | grep -q "^Revoked "' _ "$phone"
check "the file stays the service's" bash -c '[ "$(ct stat -c %U /var/lib/tolvane-agent/devices.json)" = tolvane-agent ]'
ct systemctl start tolvane-agent
check "the service starts again and reads it: no phones" bash -c \
  'wait_for 20 ct tolvane-agent status && ct tolvane-agent devices | grep -q "^No phones paired. Pair one with: tolvane-agent pair"'

# --- Removal and purge --------------------------------------------------------------------------

out=$(ct apt-get remove -y -q tolvane 2>&1)
echo "$out" | grep '^tolvane:' | sed 's/^/  | /'
check "apt-get remove succeeds" grep -q "Removing tolvane" <<<"$out"
check "nothing of it runs" bash -c '! running'
check "its services are neither active nor enabled" bash -c \
  'for u in tolvane-agent tolvane-relay; do ct systemctl --quiet is-active $u && exit 1; ct systemctl --quiet is-enabled $u && exit 1; done; true'
check "nothing answers: not the relay, not the control socket" bash -c \
  '! answers 8080 && ! ct test -S /run/tolvane-agent/control.sock'
sleep 2
check "nothing is restarting or failed" bash -c '[ -z "$(ct systemctl list-units --failed --plain --no-legend "tolvane*")" ] &&
  [ "$(ct systemctl show -p NRestarts --value tolvane-agent)" = 0 ]'
check "the key and phones stay until purge" ct test -e /var/lib/tolvane-agent/identity.pem
out=$(ct apt-get purge -y -q tolvane 2>&1)
echo "$out" | grep '^tolvane:' | sed 's/^/  | /'
check "apt-get purge says what it deletes" grep -q "^tolvane: deleted /var/lib/tolvane-agent" <<<"$out" || echo "$out" >&2
check "and leaves none of the package's files or state" bash -c \
  'for f in /var/lib/tolvane-agent /run/tolvane-agent /etc/systemd/system/tolvane-agent.service /etc/default/tolvane-relay \
     /usr/bin/tolvane-agent /usr/lib/systemd/system/tolvane-relay.service; do ct test -e "$f" && { echo "$f is left" >&2; exit 1; }; done
   ! ct bash -c "ls /etc/systemd/system/*.wants/ | grep -q tolvane" && ! ct dpkg -s tolvane >/dev/null 2>&1'

[ $failures -eq 0 ] || die "$failures check(s) failed"
