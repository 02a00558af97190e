#!/usr/bin/env bash
# Whole-process comparison, side by side in one run: media-synth writing 20 s of 1280x720 at 30 fps as HLS
# against ffmpeg writing the same kind of input with the same x264 preset, tuning, profile, threads, bit rate,
# key frames and AAC settings as 5-second HLS segments. Two ffmpeg jobs: its own test source (testsrc2 and a
# sine, drawn directly in YUV), and the very BGRA frames media-synth encodes, read from a pipe (only ffmpeg's
# CPU is counted; ours includes drawing the frames). Prints the CPU seconds of each and the ratios.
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

# Rounds alternate the jobs, so that a change of machine load hits all alike; the medians are reported.
rounds=${ROUNDS:-3}
# The job media-synth does: Main profile, no B-frames, 2 threads, a key frame at every 5 s split (and at most
# 210 frames apart), 5 s segments, AAC-LC at 64 kbit/s per channel (stereo), 44.1 kHz.
encode=(-c:v libx264 -preset veryfast -tune zerolatency -profile:v main -threads 2 -b:v 2500k -g 210 -bf 0
  -sc_threshold 0 -force_key_frames 'expr:gte(t,n_forced*5)'
  -c:a aac -b:a 128k -ar 44100 -ac 2 -f hls -hls_time 5 -hls_playlist_type vod)
for ((i = 0; i < rounds; ++i)); do
  rm -rf "$out/ours" "$out/theirs" "$out/same" && mkdir -p "$out/theirs" "$out/same"
  cpu "$synth" --form hls --out "$out/ours" --seconds 20 --fps 30 --size 1280x720 --bitrate 2500000 >>"$out/ours.s"
  cpu ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
    -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=20 "${encode[@]}" \
    -hls_segment_filename "$out/theirs/%d.ts" "$out/theirs/playlist.m3u8" >>"$out/theirs.s"
  "$synth" --form bgra --out - --seconds 20 --fps 30 --size 1280x720 2>/dev/null |
    /usr/bin/time -f "%U %S" -o "$out/time" ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 1280x720 -r 30 -i - \
      -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=20 -pix_fmt yuv420p "${encode[@]}" \
      -hls_segment_filename "$out/same/%d.ts" "$out/same/playlist.m3u8"
  awk '{print $1 + $2}' "$out/time" >>"$out/same.s"
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ours=$(median "$out/ours.s")
theirs=$(median "$out/theirs.s")
same=$(median "$out/same.s")
echo "media-synth                   CPU s: $(tr '\n' ' ' <"$out/ours.s")(median $ours)"
echo "ffmpeg, testsrc2              CPU s: $(tr '\n' ' ' <"$out/theirs.s")(median $theirs)"
echo "ffmpeg, media-synth's frames  CPU s: $(tr '\n' ' ' <"$out/same.s")(median $same)"
awk -v a="$ours" -v b="$theirs" -v c="$same" \
  'BEGIN { printf "ratio ours/ffmpeg: %.2f against testsrc2, %.2f on the same frames\n", a / b, a / c }'
# The same job: both playlists list the same segment lengths.
echo "segments, media-synth: $(grep -h '^#EXTINF' "$out"/ours/*.m3u8 | tr -d '#EXTINF:,' | tr '\n' ' ')"
echo "segments, ffmpeg:      $(grep -h '^#EXTINF' "$out"/same/*.m3u8 | tr -d '#EXTINF:,' | tr '\n' ' ')"
