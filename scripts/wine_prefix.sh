# Sourced by the test scripts: one Wine prefix for the whole run, in a temporary folder, stopped
# (only its own processes) and removed when the script exits.
wine_root=$(mktemp -d)
export WINEPREFIX=$wine_root/prefix WINEDEBUG=-all
cleanup_wine() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$wine_root"
}
trap cleanup_wine EXIT
