#!/bin/sh
# Prints a program's help for help2man, which makes the man pages from it: the usage line and
# each subcommand's flags for tolvane-agent, the flags for tolvane-relay. Defaults that come
# from the build machine (its host name, the builder's home) are named in words instead.
# Usage: help_for_man.sh PROGRAM --help
set -eu
prog=$1
name=$(basename "$prog")
host=$(uname -n | cut -d. -f1)
words() {
  sed -e "s#(default \"$host\")#(default: this computer's host name)#" \
      -e "s#(default \"/nonexistent/.config/tolvane-agent#(default \"~/.config/tolvane-agent#" \
      -e "s#^Usage of \(.*\):\$#Flags of $name \1:#"
}
export HOME=/nonexistent
unset XDG_CONFIG_HOME TOLVANE_RELAY TOLVANE_RELAY_TOKEN 2>/dev/null || true
if [ "$name" = tolvane-agent ]; then
  echo "Usage: tolvane-agent COMMAND [flags]"
  echo
  echo "Lets phones and desktop clients paired with this computer reach its Remote Desktop (or VNC) server"
  echo "through a Tolvane relay, with no ports opened. The agent keeps one outgoing connection to the relay;"
  echo "sessions run TLS end to end through it."
  echo
  "$prog" 2>&1 | sed -e 's/^usage: /Usage: /' || true
  echo
  echo "Commands:"
  echo "  run        the agent in this console; -pair shows a QR code to pair a phone"
  echo "  status     whether an agent runs (console or service), online or not, its ID, relay, target and phones"
  echo "  pair       a pairing code from the running agent"
  echo "  devices    the paired phones"
  echo "  revoke     removes a paired phone and ends its sessions"
  echo "  install    the agent as a systemd service (run again: changes its settings)"
  echo "  uninstall  removes the service, keeping its key and phones"
  echo "  client     the desktop client: pairs with a computer, then serves a local RDP/VNC port"
  echo "  bench      measures a relay"
  echo "  version    the build's version line"
  for cmd in run status pair devices revoke install uninstall client bench; do
    echo
    "$prog" "$cmd" -h 2>&1 | words
  done
else
  echo "Usage: $name [flags]"
  echo
  echo "The Tolvane relay: agents keep their control connection to it, and it joins their sessions with"
  echo "paired phones and desktop clients, seeing only ciphertext."
  echo
  "$prog" -h 2>&1 | words
fi
