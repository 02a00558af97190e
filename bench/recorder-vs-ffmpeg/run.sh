#!/usr/bin/env bash
# Whole-process comparison on one Xvfb display: the recorder (driven through its control channel like the UI
# does) against ffmpeg capturing the same display with x11grab, each recording SECONDS (60) as 5-second HLS
# segments at 30 fps with the same x264 preset, tune, profile (Main), thread count (2), bit rate, no B-frames,
# a key frame every 5 s, and AAC-LC 64 kbit/s mono at 44.1 kHz. Rounds alternate the two programs; medians of
# CPU seconds (user + system) and peak resident memory are printed with the machine load beside each run, and
# for the recorder the delay from a segment file's last byte to its "hls-part-written" (median and p99 over
# all segments of all rounds) and its resident memory 10 s in against the end.
#   bench/recorder-vs-ffmpeg/run.sh [build-dir]          (ROUNDS=3 SECONDS_PER_RUN=60 SIZES="1920x1080 1280x720")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
recorder="$build/bin/recorder"
fixture="$build/bin/ovrel-x11-fixture"
[[ -x $fixture ]] || fixture=$(find "$build" -name ovrel-x11-fixture -type f -perm -u+x | head -1)
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-60}
sizes=${SIZES:-1920x1080 1280x720}
. "$here/display.sh"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
percentile() { sort -n | awk -v p="$1" '{ v[NR] = $1 } END { i = int(p * NR + 0.999999); if (i < 1) i = 1; print v[i] }'; }
load() { cut -d' ' -f1 /proc/loadavg; }

for size in $sizes; do
  w=${size%x*} h=${size#*x}
  bitrate=$((w >= 1920 ? 5000000 : 2500000))
  startDisplay "$size" "$fixture"
  : >"$out/ours.cpu" && : >"$out/ours.rss" && : >"$out/theirs.cpu" && : >"$out/theirs.rss" && : >"$out/delays" && : >"$out/splits"
  echo "== $size at 30 fps, $((bitrate / 1000)) kbit/s, ${seconds} s, display $DISPLAY"
  for ((i = 0; i < rounds; ++i)); do
    rm -rf "$out/ours" "$out/theirs" && mkdir -p "$out/theirs"
    l=$(load)
    line=$(node "$here/record.js" "$recorder" "$w" "$h" "$bitrate" "$seconds" "$out/ours")
    read -r cpu peak first last segments delays splits <<<"$(sed -E 's/[a-z_]+=//g' <<<"$line")"
    echo "$cpu" >>"$out/ours.cpu" && echo "$peak" >>"$out/ours.rss"
    tr ',' '\n' <<<"$delays" >>"$out/delays"
    tr ',' '\n' <<<"$splits" | grep . >>"$out/splits" || true
    echo "recorder  round $i: CPU $cpu s, peak RSS $((peak / 1024)) MB (RSS at 10 s $((first / 1024)) MB, at the end" \
      "$((last / 1024)) MB), $segments segments, load $l"
    l=$(load)
    /usr/bin/time -f "%U %S %M" -o "$out/time" ffmpeg -nostdin -v error -y \
      -f x11grab -framerate 30 -video_size "$size" -draw_mouse 1 -i "$DISPLAY" \
      -f lavfi -i sine=frequency=1000:sample_rate=48000 -t "$seconds" \
      -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -threads 2 -b:v "$((bitrate / 1000))k" \
      -bf 0 -sc_threshold 0 -g 300 -force_key_frames 'expr:gte(t,n_forced*5)' -pix_fmt yuv420p \
      -c:a aac -b:a 64k -ar 44100 -ac 1 \
      -f hls -hls_time 5 -hls_playlist_type vod -hls_segment_filename "$out/theirs/%d.ts" "$out/theirs/playlist.m3u8"
    read -r u s m <"$out/time"
    tcpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    echo "$tcpu" >>"$out/theirs.cpu" && echo "$m" >>"$out/theirs.rss"
    echo "ffmpeg    round $i: CPU $tcpu s, peak RSS $((m / 1024)) MB, $(ls "$out/theirs" | grep -c '\.ts$') segments, load $l"
  done
  oc=$(median <"$out/ours.cpu") tc=$(median <"$out/theirs.cpu")
  om=$(median <"$out/ours.rss") tm=$(median <"$out/theirs.rss")
  echo "median    recorder CPU $oc s, ffmpeg $tc s: ratio $(awk -v a="$oc" -v b="$tc" 'BEGIN { printf "%.2f", a / b }')"
  echo "median    recorder peak RSS $((om / 1024)) MB, ffmpeg $((tm / 1024)) MB: ratio" \
    "$(awk -v a="$om" -v b="$tm" 'BEGIN { printf "%.2f", a / b }')"
  echo "segment event delay over $(wc -l <"$out/delays") segments: median $(median <"$out/delays") ms," \
    "p99 $(percentile 0.99 <"$out/delays") ms, max $(sort -n "$out/delays" | tail -1) ms"
  echo "from the split (next segment's file created) over $(wc -l <"$out/splits") segments:" \
    "median $(median <"$out/splits") ms, p99 $(percentile 0.99 <"$out/splits") ms"
  stopDisplay
done
