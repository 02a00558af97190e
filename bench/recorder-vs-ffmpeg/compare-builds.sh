#!/usr/bin/env bash
# Two (or more) builds of the recorder against each other on one Xvfb display, in alternating rounds: the
# same recording as run.sh (driven by record.js, HLS, the simulated microphone) and per run the recorder's
# CPU seconds and its context switches per second (perf stat over the middle of the recording).
#   bench/recorder-vs-ffmpeg/compare-builds.sh BUILD-DIR BUILD-DIR...   (ROUNDS=3 SECONDS_PER_RUN=20 SIZE=1280x720)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($# >= 2)) || { echo "usage: $0 BUILD-DIR BUILD-DIR..." >&2; exit 2; }
command -v perf >/dev/null || { echo "needs perf (linux-perf)" >&2; exit 2; }
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-20}
size=${SIZE:-1280x720}
((seconds >= 10)) || { echo "SECONDS_PER_RUN must be at least 10" >&2; exit 2; }
w=${size%x*} h=${size#*x}
bitrate=$((w >= 1920 ? 5000000 : 2500000))
fixture=$(find "$1" -name ovrel-x11-fixture -type f -perm -u+x | head -1)
. "$here/display.sh"
startDisplay "$size" "$fixture"
watched=$((seconds - 6))
for ((r = 0; r < rounds; ++r)); do
  for build in "$@"; do
    rm -rf "$out/run"
    l=$(cut -d' ' -f1 /proc/loadavg)
    node "$here/record.js" "$build/bin/recorder" "$w" "$h" "$bitrate" "$seconds" "$out/run" >"$out/line" &
    runner=$!
    sleep 3
    pid=$(pgrep -n -f "^$build/bin/recorder")
    switches=$(perf stat -x, -e context-switches -p "$pid" -- sleep "$watched" 2>&1 | awk -F, '/context-switches/ { print $1 }')
    wait "$runner"
    cpu=$(sed -E 's/^cpu=([0-9.]+).*/\1/' "$out/line")
    echo "round $r  $build: CPU $cpu s, $((switches / watched)) context switches/s, load $l"
  done
done
