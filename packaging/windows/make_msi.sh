#!/usr/bin/env bash
# Builds the Windows installer: tolvane-agent.exe and tolvane-tray.exe, each signed when a
# signing certificate is set, packed by wixl into one MSI, which is signed in turn.
#
#   make_msi.sh OUT.msi AGENT.exe TRAY.exe ICON.ico VERSION [HELP_URL]
#
# Signing (osslsigncode, Authenticode with SHA-256) is set by environment variables; with none
# set the programs and the MSI stay unsigned:
#   TOLVANE_SIGN_CERT           the certificate (PEM or DER, with its chain), or a PKCS#12 file
#                               (.p12/.pfx) holding certificate and key
#   TOLVANE_SIGN_KEY            the private key file, or a PKCS#11 URI (pkcs11:...) for a key on
#                               a token or HSM; empty for a PKCS#12 file
#   TOLVANE_SIGN_PKCS11_MODULE  the token's PKCS#11 module, for a PKCS#11 key
#   TOLVANE_SIGN_PASSWORD_FILE  a file whose first line is the password of the key or PKCS#12
#                               file (never on a command line)
#   TOLVANE_SIGN_TIMESTAMP      an RFC 3161 time-stamping server, so that signatures stay valid
#                               after the certificate expires
set -euo pipefail

if [ $# -lt 5 ]; then
  echo "usage: $0 OUT.msi AGENT.exe TRAY.exe ICON.ico VERSION [HELP_URL]" >&2
  exit 2
fi
out=$1 agent=$2 tray=$3 icon=$4 version=$5 help=${6:-https://tolvane.net/setup.html}
here=$(cd "$(dirname "$0")" && pwd)

if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "$0: the version must be MAJOR.MINOR.PATCH, not $version" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sign=()
if [ -n "${TOLVANE_SIGN_CERT:-}" ]; then
  case "$TOLVANE_SIGN_CERT" in
    *.p12 | *.pfx | *.P12 | *.PFX) sign+=(-pkcs12 "$TOLVANE_SIGN_CERT") ;;
    *)
      if [ -z "${TOLVANE_SIGN_KEY:-}" ]; then
        echo "$0: TOLVANE_SIGN_CERT is set, but not TOLVANE_SIGN_KEY" >&2
        exit 1
      fi
      sign+=(-certs "$TOLVANE_SIGN_CERT" -key "$TOLVANE_SIGN_KEY")
      [ -z "${TOLVANE_SIGN_PKCS11_MODULE:-}" ] || sign+=(-pkcs11module "$TOLVANE_SIGN_PKCS11_MODULE")
      ;;
  esac
  [ -z "${TOLVANE_SIGN_PASSWORD_FILE:-}" ] || sign+=(-readpass "$TOLVANE_SIGN_PASSWORD_FILE")
  sign+=(-h sha256 -n Tolvane -i "$help")
  [ -z "${TOLVANE_SIGN_TIMESTAMP:-}" ] || sign+=(-ts "$TOLVANE_SIGN_TIMESTAMP")
fi

# signed IN OUT [extra osslsigncode options]: OUT is IN with a signature, or a plain copy when
# no certificate is set.
signed() {
  local in=$1 to=$2
  shift 2
  if [ ${#sign[@]} -eq 0 ]; then
    cp "$in" "$to"
    return
  fi
  rm -f "$to"
  if ! osslsigncode sign "${sign[@]}" "$@" -in "$in" -out "$to" >"$work/sign.log" 2>&1; then
    echo "$0: signing $(basename "$in") failed:" >&2
    cat "$work/sign.log" >&2
    exit 1
  fi
}

# wixl finds the files named in the package beside its source.
cp "$here/tolvane.wxs" "$work/"
cp "$icon" "$work/tolvane.ico"
signed "$agent" "$work/tolvane-agent.exe"
signed "$tray" "$work/tolvane-tray.exe"
(cd "$work" && wixl -a x64 -D "Version=$version" -D "HelpURL=$help" -o unsigned.msi tolvane.wxs 2>wixl.log) || {
  cat "$work/wixl.log" >&2
  exit 1
}
# RELAY, NAME and TARGET must reach the elevated part of an installation that a user started:
# Windows Installer passes only the public properties listed as secure (wixl writes the list for
# its own upgrade properties).
secure=$(cd "$work" && msiinfo export unsigned.msi Property | tr -d '\r' |
  awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')
msibuild "$work/unsigned.msi" -q "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}RELAY;NAME;TARGET' WHERE \`Property\` = 'SecureCustomProperties'"
signed "$work/unsigned.msi" "$work/out.msi" -add-msi-dse
mv "$work/out.msi" "$out"
