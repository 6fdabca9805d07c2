#!/usr/bin/env bash
# Builds the Debian package in the given build folder and checks it: its contents, its version,
# conffile and maintainer scripts, its declared dependencies, lintian (no errors), and that it
# unpacks into a scratch root where the programs run and systemd accepts both units. The
# package's build time is printed. tests/package/boot_test.sh installs it in a booted Debian.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

# What the package holds, then CPack itself (the package target would build the tests first).
start=$(date +%s.%N)
cmake --build "$build" --target tolvane-agent tolvane-relay tolvane_packaged_unit tolvane_package_files
(cd "$build" && cpack -G DEB)
took=$(echo "$(date +%s.%N) - $start" | bc 2>/dev/null || python3 -c "print(round($(date +%s.%N) - $start, 1))")
deb=$(ls -t "$build"/tolvane_*.deb | head -1)
echo "== package made in ${took}s (with the programs already built)"
echo "== checking $deb"

fail() {
  echo "package check failed: $*" >&2
  exit 1
}

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tolvane-agent ./usr/bin/tolvane-relay ./usr/lib/systemd/system/tolvane-agent.service \
  ./usr/lib/systemd/system/tolvane-relay.service ./etc/default/tolvane-relay ./usr/share/doc/tolvane/copyright \
  ./usr/share/doc/tolvane/changelog.gz ./usr/share/man/man1/tolvane-agent.1.gz ./usr/share/man/man1/tolvane-relay.1.gz; do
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
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done
[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/default/tolvane-relay" ] || fail "the relay's defaults are not a conffile"
# The version names the commit, so a later build installs over an earlier one.
version=$(dpkg-deb -f "$deb" Version)
if git rev-parse HEAD >/dev/null 2>&1; then
  [[ $version =~ ^0\.1\.0\+git[0-9]{14}\.[0-9a-f]{7,}(\+changes)?$ ]] || fail "version $version does not name the commit"
  dpkg --compare-versions "$version" gt 0.1.0 || fail "version $version is not above 0.1.0"
fi
zcat "$build/packaging/tolvane-agent.1.gz" | grep -q '^\.SH SYNOPSIS' || fail "the agent's man page has no synopsis"
zcat "$build/packaging/tolvane-agent.1.gz" | grep -qF 'Flags of tolvane-agent status' || fail "the agent's man page lacks status"
if command -v lintian >/dev/null; then
  lint=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
  echo "$lint" | sed 's/^/  lintian: /'
  if grep -q '^E:' <<<"$lint"; then fail "lintian reports errors"; fi
else
  echo "lintian is not installed (bash scripts/setup.sh test): skipped"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/tolvane-agent" version | grep -q "^tolvane-agent " || fail "the unpacked agent does not run"
grep -q '^ExecStart="/usr/bin/tolvane-agent" "service" "-relay" "${TOLVANE_RELAY}"$' \
  "$root/usr/lib/systemd/system/tolvane-agent.service" ||
  fail "the packaged unit does not run the packaged program with the relay of /etc/default/tolvane-agent"
for unit in tolvane-agent tolvane-relay; do
  sed "s#/usr/bin/$unit#$root/usr/bin/$unit#" "$root/usr/lib/systemd/system/$unit.service" >"$root/$unit.service"
  systemd-analyze verify "$root/$unit.service" || fail "systemd-analyze rejects the packaged $unit.service"
  # The sandbox's rating (lower is safer, 10 is none): 1.2 when it was last looked at.
  exposure=$(systemd-analyze security --offline=true --no-pager "$root/$unit.service" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "$unit.service: exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.2) }' || fail "$unit.service's exposure $exposure is above 1.2"
done
echo "package ok: $(basename "$deb") ($depends)"
