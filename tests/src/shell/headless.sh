#!/usr/bin/env bash
# Runs the application on a virtual display with a private session bus:
#   headless.sh DATA_HOME PATTERN SECONDS -- PROGRAM ARGS...
# Waits until a log line matches PATTERN (or the program ends, or SECONDS
# pass on the clock), then ends the program with SIGTERM. An empty PATTERN waits for the
# program to end by itself (a run whose exit code is the point). Prints the
# program's output; exits with the program's exit code.
set -u
if [ -z "${BRELVO_HEADLESS_INNER:-}" ]; then
  export BRELVO_HEADLESS_INNER=1
  # The inner run prints the program's log at its end; when the whole run
  # overstays, the log so far is printed here instead, so a failure shows
  # where the program was.
  timeout 840 "$(dirname "$0")/../../testkit/with-display.sh" "$0" "$@" 2>/dev/null
  code=$?
  if [ $code -eq 124 ]; then
    echo "the run did not end within 840 s; the program's log so far:"
    cat "$1/app.log" 2>/dev/null
  fi
  exit $code
fi
data="$1" pattern="$2" seconds="$3"; shift 4
export XDG_DATA_HOME="$data/share" XDG_CONFIG_HOME="$data/config" XDG_CACHE_HOME="$data/cache" HOME="$data"
# The sound server's client keeps its runtime folder there too (else a
# "pulse-*" folder in the temporary folder that nothing removes).
export XDG_RUNTIME_DIR="$data/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export BRELVO_LOG=debug NO_COLOR=1
# WebKit's sandbox cannot start as root in a container.
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
log="$data/app.log"
"$@" >"$log" 2>&1 &
pid=$!
deadline=$((SECONDS + seconds))
while [ $SECONDS -lt $deadline ]; do
  kill -0 "$pid" 2>/dev/null || break
  [ -n "$pattern" ] && grep -qE -- "$pattern" "$log" && break
  sleep 0.1
done
sleep 0.3
kill -TERM "$pid" 2>/dev/null
wait "$pid"; code=$?
cat "$log"
exit $code
