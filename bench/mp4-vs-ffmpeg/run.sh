#!/usr/bin/env bash
# Whole-process comparison, side by side in one run, for the MP4 form of recording: media-synth writing 20 s of
# 1280x720 at 30 fps as 5-second MP4 video segments (H.264 Baseline, movie header first) beside transport-stream
# AAC segments, against one ffmpeg process writing the same split with the same x264 preset, tuning, threads,
# profile, bit rate, key-frame interval and AAC settings. ffmpeg runs twice: from its YUV test source, and from
# the same source turned into BGRA first, so that it pays the BGRA->I420 conversion our captured frames need.
# Prints CPU (user+sys) and wall seconds, medians of RUNS runs (default 3), and the ratios ours / ffmpeg.
#   bench/mp4-vs-ffmpeg/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
synth="$build/bin/media-synth"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

measure() { # "cpu wall" of one command
  /usr/bin/time -f "%U %S %e" -o "$out/time" "$@" >/dev/null 2>"$out/stderr" || { cat "$out/stderr" >&2; exit 1; }
  awk '{printf "%.2f %.2f\n", $1 + $2, $3}' "$out/time"
}

ffmpeg_mp4() { # $1: extra source filter, $2: output folder
  mkdir -p "$2"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=20$1" \
    -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=20 \
    -map 0:v -c:v libx264 -profile:v baseline -preset veryfast -tune zerolatency -threads 2 -b:v 2500k -g 210 \
    -pix_fmt yuv420p -bf 0 -sc_threshold 0 -force_key_frames 'expr:gte(t,n_forced*5)' \
    -f segment -segment_time 5 -segment_format mp4 -segment_format_options movflags=+faststart "$2/%d.mp4" \
    -map 1:a -c:a aac -b:a 64k -ar 44100 -ac 2 \
    -f segment -segment_time 5 -segment_format mpegts "$2/%d.audio.ts"
}

export -f ffmpeg_mp4

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'; }

for ((i = 0; i < runs; i++)); do
  rm -rf "$out/ours" "$out/yuv" "$out/bgra"
  measure "$synth" --form mp4 --out "$out/ours" --seconds 20 --fps 30 --size 1280x720 --bitrate 2500000 >>"$out/ours.t"
  measure bash -c 'ffmpeg_mp4 "$@"' _ "" "$out/yuv" >>"$out/yuv.t"
  measure bash -c 'ffmpeg_mp4 "$@"' _ ",format=bgra" "$out/bgra" >>"$out/bgra.t"
done
# Every run wrote the same files: four MP4 segments beside four audio segments.
for d in ours yuv bgra; do
  n=$(ls "$out/$d" | grep -c '\.mp4$' || true)
  [ "$n" -eq 4 ] || { echo "$d wrote $n MP4 files, not 4" >&2; exit 1; }
done

report() { # label file
  printf "%-24s CPU s %6s   wall s %6s\n" "$1" "$(cut -d' ' -f1 "$2" | median)" "$(cut -d' ' -f2 "$2" | median)"
}
report "media-synth --form mp4" "$out/ours.t"
report "ffmpeg (YUV source)" "$out/yuv.t"
report "ffmpeg (BGRA source)" "$out/bgra.t"
ours=$(cut -d' ' -f1 "$out/ours.t" | median)
yuv=$(cut -d' ' -f1 "$out/yuv.t" | median)
bgra=$(cut -d' ' -f1 "$out/bgra.t" | median)
awk -v a="$ours" -v y="$yuv" -v b="$bgra" \
  'BEGIN { printf "CPU ratio ours/ffmpeg: %.2f (YUV source), %.2f (BGRA source)\n", a / y, a / b }'
