#!/usr/bin/env bash
# Runs the command harness on a private session bus:
#   session_bus.sh DAEMON|none INVOKE DATA_DIR REQUESTS_FILE
# With a daemon, it is started first and waited for ("ready"); what it
# received follows the harness's own lines, each line prefixed "daemon: ".
set -u
if [ -z "${BRELVO_SESSION_BUS_INNER:-}" ]; then
  export BRELVO_SESSION_BUS_INNER=1
  exec timeout 60 dbus-run-session -- "$0" "$@"
fi
daemon="$1" invoke="$2" data="$3" requests="$4"
got="$(mktemp)"
trap 'rm -f "$got"' EXIT
if [ "$daemon" != none ]; then
  "$daemon" >"$got" &
  pid=$!
  for _ in $(seq 200); do grep -q '^ready$' "$got" && break; sleep 0.05; done
fi
"$invoke" --data-dir "$data" <"$requests"
code=$?
if [ "$daemon" != none ]; then
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  grep -v '^ready$' "$got" | sed 's/^/daemon: /'
fi
exit $code
