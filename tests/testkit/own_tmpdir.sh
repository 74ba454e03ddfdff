#!/usr/bin/env bash
# Runs a program with a temporary folder of its own as TMPDIR, removed
# afterwards:  own_tmpdir.sh PROGRAM ARGS...
# Whatever the program left there is named ("left in the temporary folder:
# NAME") and fails the run: on a user's machine it would stay.
set -u
dir="$(mktemp -d "${TMPDIR:-/tmp}/run-XXXXXX")" || exit 1
# Without a session's runtime folder the sound server's client library
# (the player's sink, espeak-ng's audio layer) makes its own in TMPDIR, as
# it would on any machine without a session: it gets a folder beside.
pulse=""
if [ -z "${XDG_RUNTIME_DIR:-}" ] && [ -z "${PULSE_RUNTIME_PATH:-}" ]; then
  pulse="$dir.pulse"
  export PULSE_RUNTIME_PATH="$pulse"
fi
TMPDIR="$dir" "$@"
code=$?
left="$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n')"
rm -rf "$dir"
[ -n "$pulse" ] && rm -rf "$pulse"
if [ -n "$left" ]; then
  while IFS= read -r name; do echo "left in the temporary folder: $name"; done <<<"$left"
  [ "$code" -eq 0 ] && code=1
fi
exit "$code"
