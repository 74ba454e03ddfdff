#!/usr/bin/env bash
# Runs the player probe on a virtual 1000 x 600 screen (the main window then
# fills it) with a private session bus:
#   window_run.sh DATA_HOME SHOT_FILE PROGRAM
# Once the probe logs "player-probe placed" the screen is captured six
# times by ffmpeg as raw RGB (SHOT_FILE.N) and PNG (SHOT_FILE.N.png), N = 1..6,
# and then the program's windows are made 1 pixel lower (the probe waits for
# that before it moves on); the program is ended after "player-probe done".
# Prints the program's log.
set -u
if [ -z "${BRELVO_WINDOW_RUN_INNER:-}" ]; then
  export BRELVO_WINDOW_RUN_INNER=1 BRELVO_TEST_SCREEN=1000x600x24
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
data="$1" shot="$2"; shift 2
export XDG_DATA_HOME="$data/share" XDG_CONFIG_HOME="$data/config" XDG_CACHE_HOME="$data/cache" HOME="$data"
# The sound server's client keeps its runtime folder there too (else a
# "pulse-*" folder in the temporary folder that nothing removes).
export XDG_RUNTIME_DIR="$data/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export BRELVO_LOG=debug NO_COLOR=1
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
log="$data/app.log"
"$@" >"$log" 2>&1 &
pid=$!
shot_taken=0
# A generous deadline on the clock: WebKit starts slowly on a loaded machine.
deadline=$((SECONDS + 780))
while [ $SECONDS -lt $deadline ]; do
  kill -0 "$pid" 2>/dev/null || break
  if [ $shot_taken = 0 ] && grep -q 'player-probe placed' "$log"; then
    # Six shots a little apart: the compositor may be between two frames,
    # and on a loaded machine the picture may reach the screen late.
    for n in 1 2 3 4 5 6; do
      ffmpeg -hide_banner -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1000x600 -i "$DISPLAY" -frames:v 1 \
        -f rawvideo -pix_fmt rgb24 "$shot.$n" -frames:v 1 "$shot.$n.png"
      sleep 0.4
    done
    shot_taken=1
    # The page holds the picture in place until its window changes height:
    # that is the sign that the shots are taken.
    for w in $(xdotool search --pid "$pid" 2>/dev/null); do xdotool windowsize "$w" 1000 599 2>/dev/null; done
  fi
  grep -q 'player-probe done' "$log" && break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"; code=$?
cat "$log"
exit $code
