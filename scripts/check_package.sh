#!/usr/bin/env bash
# Builds the Debian package in the given build folder and checks it: its contents, its declared
# dependencies, and that it unpacks into a scratch root where the programs run.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

# What the package holds, then CPack itself (the package target would build the tests first).
cmake --build "$build" --target tolvane-agent tolvane-relay tolvane_packaged_unit
(cd "$build" && cpack -G DEB)
deb=$(ls -t "$build"/tolvane_*.deb | head -1)
echo "== checking $deb"

fail() {
  echo "package check failed: $*" >&2
  exit 1
}

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tolvane-agent ./usr/bin/tolvane-relay ./usr/lib/systemd/system/tolvane-agent.service; do
  grep -q " $f\$" <<<"$contents" || fail "$f is missing"
done
# The unit ships, but nothing enables it.
if grep -q "wants/" <<<"$contents"; then fail "the package enables a unit"; fi

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# The C++ runtime and the small C++ libraries are linked into the programs.
for lib in libstdc++ libgcc-s libfmt libboost libqrcodegen; do
  if grep -q "$lib" <<<"$depends"; then fail "Depends names $lib, which the programs should carry: $depends"; fi
done
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/tolvane-agent" version | grep -q "^tolvane-agent " || fail "the unpacked agent does not run"
grep -q '^ExecStart="/usr/bin/tolvane-agent" "service"$' "$root/usr/lib/systemd/system/tolvane-agent.service" ||
  fail "the packaged unit does not run the packaged program"
sed 's#/usr/bin/tolvane-agent#'"$root"'/usr/bin/tolvane-agent#' "$root/usr/lib/systemd/system/tolvane-agent.service" \
  >"$root/tolvane-agent.service"
systemd-analyze verify "$root/tolvane-agent.service" || fail "systemd-analyze rejects the packaged unit"
echo "package ok: $(basename "$deb") ($depends)"
