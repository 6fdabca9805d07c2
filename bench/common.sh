# Sourced by the comparison benches: failing with the end of a log, and waiting for a condition.
# The sourcing script sets bench_name first.

# Says $1, prints the end of the log $2 (when given) and exits with status 1.
fail() {
  echo "$bench_name: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
