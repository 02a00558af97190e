#!/usr/bin/env bash
# Checks of our multiplexer's output by tools nobody here wrote (ffmpeg, ffprobe) and by tscheck.
# usage: external_checks.sh CHECK DIR TSMUX_CLI TSCHECK
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
check=$1 dir=$2 cli=$3 tscheck=$4
cd "$dir"

fail() { echo "FAIL: $*" >&2; exit 1; }

continuity_failures() { ffmpeg -nostdin -loglevel debug -i "$1" -f null - 2>&1 | grep -c 'Continuity check failed' || true; }

case $check in
fixtures)
    rm -f ./*.h264 ./*.aac ./*.ts
    ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=320x240:r=30 -t 4 -c:v libx264 -bf 0 -g 30 -f h264 v.h264
    ffmpeg -nostdin -v error -f lavfi -i sine=f=1000:r=44100 -t 4 -c:a aac -f adts a.aac
    "$cli" v.h264 a.aac out.ts
    "$cli" --segment-seconds 1 v.h264 a.aac seg%d.ts
    # A stream of ffmpeg's own muxer, for checking tscheck on a layout that is not ours.
    ffmpeg -nostdin -v error -i v.h264 -i a.aac -c copy -f mpegts reference.ts
    ls seg0.ts seg1.ts seg2.ts seg3.ts >/dev/null
    ;;
decode)
    errors=$(ffmpeg -nostdin -v error -i out.ts -f null - 2>&1)
    [ -z "$errors" ] || fail "ffmpeg reported: $errors"
    frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of default=nw=1:nk=1 out.ts | sed -n 1p)
    [ "$frames" = 120 ] || fail "decoded $frames video frames, expected 120"
    ;;
programs)
    flat=$(ffprobe -v error -show_programs -of flat out.ts)
    for expected in 'programs.program.0.program_num=1' 'programs.program.0.nb_streams=2' \
        'programs.program.0.pmt_pid=4096' 'programs.program.0.pcr_pid=256' \
        'programs.program.0.streams.stream.0.codec_name="h264"' 'programs.program.0.streams.stream.0.id="0x100"' \
        'programs.program.0.streams.stream.1.codec_name="aac"' 'programs.program.0.streams.stream.1.id="0x101"'; do
        grep -qxF "$expected" <<<"$flat" || fail "ffprobe lacks $expected in: $flat"
    done
    ;;
continuity)
    cat seg0.ts seg1.ts seg2.ts seg3.ts >concatenated.ts
    for f in out.ts concatenated.ts; do
        n=$(continuity_failures "$f")
        [ "$n" = 0 ] || fail "$f: ffmpeg found $n continuity failures"
    done
    # The same segment twice restarts every counter: ffmpeg must notice, or the check above proves nothing.
    cat seg0.ts seg0.ts >restarted.ts
    n=$(continuity_failures restarted.ts)
    [ "$n" -gt 0 ] || fail "ffmpeg found no continuity failure in a restarted stream"
    ;;
tscheck)
    "$tscheck" --file-starts-keyframe --pts-increasing out.ts
    "$tscheck" --file-starts-keyframe --pts-increasing seg0.ts seg1.ts seg2.ts seg3.ts
    for f in out.ts seg0.ts seg1.ts seg2.ts seg3.ts; do
        [ $(($(stat -c %s "$f") % 188)) = 0 ] || fail "$f is not whole packets"
        [ "$(head -c 3 "$f" | od -An -tx1 | tr -d ' ')" = 474000 ] || fail "$f does not start with a PAT"
    done
    ;;
timestamps)
    # tscheck's time stamps must agree with ffprobe's, on our stream and on ffmpeg's own layout (whose audio PES
    # packets hold several frames each, so only its video compares one to one).
    for f in out.ts reference.ts; do
        options=() pids=(0x0100 0x0101)
        [ "$f" = reference.ts ] && options=(--allow-pcr --psi-once) pids=(0x0100)
        ours=$("$tscheck" -q --print-pts "${options[@]}" "$f")
        for pid in "${pids[@]}"; do
            index=$([ $pid = 0x0100 ] && echo 0 || echo 1)
            theirs=$(ffprobe -v error -select_streams "$index" -show_entries packet=pts -of default=nw=1:nk=1 "$f" | tr '\n' ' ')
            mine=$(grep "^$f $pid " <<<"$ours" | cut -d' ' -f3- | tr '\n' ' ')
            [ -n "$mine" ] || fail "$f: tscheck printed no PTS for $pid"
            [ "$mine" = "$theirs" ] || fail "$f $pid: tscheck says [$mine], ffprobe says [$theirs]"
        done
    done
    # Video at 30 fps from 0, audio at 1024/44100 s per frame rounded half away from zero.
    video=$("$tscheck" -q --print-pts out.ts | grep '^out.ts 0x0100 ' | cut -d' ' -f3-6)
    [ "$video" = "0 3000 6000 9000" ] || fail "video PTS start $video"
    audio=$("$tscheck" -q --print-pts out.ts | grep '^out.ts 0x0101 ' | cut -d' ' -f3-7)
    [ "$audio" = "0 2090 4180 6269 8359" ] || fail "audio PTS start $audio"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
