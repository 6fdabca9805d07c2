#!/usr/bin/env bash
# The Windows installer as a release makes it, with a code-signing certificate made for this
# run: the MSI and both programs in it carry Authenticode signatures that verify against that
# certificate (and fail once a byte changes), and the MSI says what "Installed apps" shows,
# runs the installed agent's own install and uninstall, and refuses a downgrade.
#
#   check_installer.sh BUILD_WIN      (a Windows build with tolvane-agent.exe and tolvane-tray.exe)
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

# A code-signing certificate for this run only, its key behind a password in a file.
echo "run-$$-$RANDOM" >"$tmp/password"
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -subj "/CN=Tolvane test signing/O=Tolvane" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -passout "file:$tmp/password" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

TOLVANE_SIGN_CERT=$tmp/cert.pem TOLVANE_SIGN_KEY=$tmp/key.pem TOLVANE_SIGN_PASSWORD_FILE=$tmp/password \
  bash "$src/packaging/windows/make_msi.sh" "$tmp/tolvane.msi" "$build/tolvane-agent.exe" "$build/tolvane-tray.exe" \
  "$build/generated/tray/online.ico" 1.2.3

verify() {
  osslsigncode verify -CAfile "$tmp/cert.pem" -in "$1" >"$tmp/verify.log" 2>&1
}
verify "$tmp/tolvane.msi" || fail "the MSI's signature does not verify: $(cat "$tmp/verify.log")"
grep -q "Tolvane test signing" "$tmp/verify.log" || fail "the MSI is not signed by the run's certificate"

# The programs inside the package are the signed ones.
mkdir "$tmp/x"
(cd "$tmp/x" && msiextract ../tolvane.msi >/dev/null)
for exe in tolvane-agent.exe tolvane-tray.exe; do
  f=$(find "$tmp/x" -name "$exe" | head -n1)
  if [ -z "$f" ]; then
    fail "$exe is not in the MSI"
    continue
  fi
  verify "$f" || fail "$exe in the MSI: the signature does not verify: $(cat "$tmp/verify.log")"
  cmp -s "$f" "$build/$exe" && fail "$exe in the MSI is the unsigned build"
  # A changed byte breaks the signature.
  cp "$f" "$tmp/tampered.exe"
  printf 'X' | dd of="$tmp/tampered.exe" bs=1 seek=4096 conv=notrunc status=none
  verify "$tmp/tampered.exe" && fail "$exe changed after signing still verifies"
done
# Without the run's certificate as a trusted root, nothing verifies.
osslsigncode verify -CAfile /etc/ssl/certs/ca-certificates.crt -in "$tmp/tolvane.msi" >/dev/null 2>&1 &&
  fail "the MSI verifies against the system's roots, which never signed the run's certificate"

# What the MSI tells Windows.
# (msiinfo writes the binary columns of a table into a folder of the current one.)
table() { (cd "$tmp" && msiinfo export tolvane.msi "$1") | tr -d '\r'; }
props=$(table Property)
grep -qE $'^SecureCustomProperties\t(.*;)?RELAY;NAME;TARGET$' <<<"$props" ||
  fail "RELAY, NAME and TARGET are not secure properties (an elevated installation would drop them)"
for want in $'ProductName\tTolvane' $'Manufacturer\tTolvane' $'ProductVersion\t1.2.3' $'ARPPRODUCTICON\ttolvane.ico' \
  $'ALLUSERS\t1'; do
  grep -qxF "$want" <<<"$props" || fail "Property table: no \"$want\""
done
actions=$(table CustomAction)
grep -qF $'InstallService\t3090\tAgentExe\tinstall{ -relay "[RELAY]"}{ -name "[NAME]"}{ -target "[TARGET]"}' <<<"$actions" ||
  fail "the installer does not run the installed agent's install: $actions"
grep -qF $'UninstallService\t3154\tAgentExe\tuninstall' <<<"$actions" || fail "removal does not run uninstall: $actions"
table Icon | grep -q '^tolvane.ico' || fail "no icon for Installed apps"
table LaunchCondition | grep -qF $'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Tolvane is already installed.' ||
  fail "a downgrade is not refused"
table LaunchCondition | grep -qF 'RELAY >< QUOTE OR NAME >< QUOTE' || fail "values that break their quotes are not refused"
# The older product goes before anything is installed, and the agent's install runs after the
# files are in place.
seq=$(table InstallExecuteSequence)
at() { awk -F'\t' -v a="$1" '$1 == a { print $3 }' <<<"$seq"; }
[ "$(at InstallValidate)" -lt "$(at RemoveExistingProducts)" ] && [ "$(at RemoveExistingProducts)" -lt "$(at InstallInitialize)" ] ||
  fail "RemoveExistingProducts is not between InstallValidate and InstallInitialize: $seq"
[ "$(at InstallFiles)" -lt "$(at InstallService)" ] && [ "$(at InstallService)" -lt "$(at InstallFinalize)" ] ||
  fail "the agent's install does not run between InstallFiles and InstallFinalize"
[ "$(at UninstallService)" -lt "$(at RemoveFiles)" ] || fail "uninstall does not run before the files are removed"

# A bad version is refused before anything is built.
bash "$src/packaging/windows/make_msi.sh" "$tmp/bad.msi" "$build/tolvane-agent.exe" "$build/tolvane-tray.exe" \
  "$build/generated/tray/online.ico" 1.2 2>/dev/null && fail "version 1.2 was taken"
[ ! -e "$tmp/bad.msi" ] || fail "a package was made for a bad version"

if [ $fails -ne 0 ]; then
  echo "$fails check(s) failed" >&2
  exit 1
fi
echo "installer: signed (MSI and both programs), tables as expected"
