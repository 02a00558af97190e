#!/usr/bin/env bash
# Whole-process comparison, side by side in one run: media-synth writing 20 s of 1280x720 at 30 fps as HLS
# against ffmpeg writing the same kind of input (testsrc2 and a sine) with the same x264 preset and tuning,
# bit rate, key-frame interval and AAC settings as 5-second HLS segments. Prints the CPU seconds of each and
# their ratio (ours / ffmpeg).
#   bench/hls-vs-ffmpeg/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
synth="$build/bin/media-synth"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpu() { # user+sys seconds of one command
  /usr/bin/time -f "%U %S" -o "$out/time" "$@" >/dev/null 2>&1
  awk '{print $1 + $2}' "$out/time"
}

ours=$(cpu "$synth" --form hls --out "$out/ours" --seconds 20 --fps 30 --size 1280x720 --bitrate 2500000)
mkdir -p "$out/theirs"
theirs=$(cpu ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
  -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=20 \
  -c:v libx264 -preset veryfast -tune zerolatency -threads 2 -b:v 2500k -g 210 -bf 0 -sc_threshold 0 \
  -c:a aac -b:a 64k -ar 44100 -ac 2 \
  -f hls -hls_time 5 -hls_playlist_type vod -hls_segment_filename "$out/theirs/%d.ts" "$out/theirs/playlist.m3u8")
echo "media-synth CPU s: $ours"
echo "ffmpeg      CPU s: $theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio (ours/ffmpeg): %.2f\n", a / b }'
