#!/usr/bin/env bash
# Runs a command on a virtual X display of its own with a private session
# bus:  with-display.sh PROGRAM ARGS...  (screen 1920x1080x24, or BRELVO_TEST_SCREEN)
# The X server picks a free display number itself (-displayfd), so any
# number of these can start at the same moment; `xvfb-run -a` guesses the
# number first and two runs starting together can pick the same one.
set -u
fd_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 "${BRELVO_TEST_SCREEN:-1920x1080x24}" -nolisten tcp 3>"$fd_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$fd_file"' EXIT
for _ in $(seq 100); do
  [ -s "$fd_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
display="$(head -n1 "$fd_file")"
[ -n "$display" ] || { echo "with-display: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$display"
dbus-run-session -- "$@"
