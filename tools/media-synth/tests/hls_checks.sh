#!/usr/bin/env bash
# A 16-second HLS recording of media-synth, checked by tools nobody here wrote (ffmpeg, ffprobe) and by tscheck.
# usage: hls_checks.sh CHECK DIR MEDIA_SYNTH TSCHECK
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
check=$1 dir=$2 synth=$3 tscheck=$4
mkdir -p "$dir"
cd "$dir"

fail() { echo "FAIL: $*" >&2; exit 1; }
segments=(0.ts 1.ts 2.ts 3.ts)
frame=$(awk 'BEGIN { printf "%.17g", 1 / 30 }')
aacPacket=$(awk 'BEGIN { printf "%.17g", 1024 / 44100 }')

# The shortest text that reads back to the same double, with ".0" when it has no fraction.
shortest() {
    awk -v s="$1" 'BEGIN {
        v = s + 0
        for (p = 1; p <= 17; ++p) { t = sprintf("%." p "g", v); if (t + 0 == v) break }
        if (t !~ /[.e]/) t = t ".0"
        print t
    }'
}

case $check in
fixture)
    rm -rf out && mkdir out
    "$synth" --form hls --out out --seconds 16 --fps 30 --beep-every 1s >synth.log
    ;;
files)
    listing=$(cd out && ls | tr '\n' ' ')
    [ "$listing" = "0.ts 1.ts 2.ts 3.ts playlist.m3u8 " ] || fail "out holds: $listing"
    grep -q "^finish .*/playlist.m3u8$" synth.log || fail "no finish line in: $(cat synth.log)"
    ;;
playlist)
    # The text built from the reported segments: numbers in shortest round-trip form, the largest rounded up
    # as target, and no line feed after the last tag.
    target=0
    entries=""
    while read -r _ path duration; do
        [ "$duration" = "$(shortest "$duration")" ] || fail "$duration is not in shortest round-trip form"
        target=$(awk -v t="$target" -v d="$duration" 'BEGIN { c = int(d); if (c < d) c++; print (c > t ? c : t) }')
        entries+="#EXTINF:$duration,"$'\n'"$(basename "$path")"$'\n'
    done < <(grep '^segment ' synth.log)
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%s\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n%s#EXT-X-ENDLIST' \
        "$target" "$entries" >expected.m3u8
    cmp out/playlist.m3u8 expected.m3u8 || fail "playlist differs: $(diff out/playlist.m3u8 expected.m3u8 || true)"
    [ "$target" = 6 ] || fail "target duration $target"
    [ "$(tail -c 1 out/playlist.m3u8)" = T ] || fail "the playlist does not end with its last tag"
    # Each listed duration is the segment's video within a frame either way (a segment is measured from its
    # first frame to the end of the key frame that closes it).
    while read -r _ path duration; do
        measured=$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames \
            -of csv=p=0 "$path" | sed -n 1p)
        awk -v d="$duration" -v n="$measured" -v f="$frame" 'BEGIN { x = d - n * f; exit !(x <= f + 1e-6 && x >= -f - 1e-6) }' ||
            fail "$path: listed $duration s, holds $measured frames"
    done < <(grep '^segment ' synth.log)
    total=$(ffprobe -v error -show_entries format=duration -of csv=p=0 out/playlist.m3u8)
    listed=$(grep '^#EXTINF:' out/playlist.m3u8 | cut -d: -f2 | tr -d , | awk '{ s += $1 } END { print s }')
    awk -v a="$total" -v b="$listed" -v f="$frame" 'BEGIN { d = a - b; exit !(d < 2 * f && d > -2 * f) }' ||
        fail "ffprobe reads $total s, the playlist lists $listed s"
    ;;
decode)
    errors=$(ffmpeg -nostdin -v error -i out/playlist.m3u8 -f null - 2>&1)
    [ -z "$errors" ] || fail "ffmpeg reported: $errors"
    ;;
segments)
    # Every file opens with PAT and PMT; the first video of every file is an IDR access unit behind SPS and
    # PPS. The first file may start with audio, the others start with their key frame.
    (cd out && "$tscheck" -q --file-starts-psi "${segments[@]}")
    (cd out && "$tscheck" -q --file-starts-keyframe "${segments[@]:1}")
    for f in "${segments[@]}"; do
        firstVideo=$("$tscheck" -q --print-pes "out/$f" | awk '$2 == "0x0100" && !seen { print $7; seen = 1 }')
        [ "$firstVideo" = 1 ] || fail "$f: the first video access unit is no key frame"
        nals=$(ffmpeg -nostdin -i "out/$f" -map 0:v -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1 |
            awk '/nal_unit_type/ { printf "%s ", $NF }')
        # The parameter sets of the stream's extradata come first, then the access unit behind its delimiter.
        [[ " $nals" =~ ^(\ [78])*\ 9\ 7\ 8\ (6\ )*5\  ]] || fail "$f: first access unit has NAL types $nals"
    done
    ;;
continuity)
    (cd out && cat "${segments[@]}") >all.ts
    n=$(ffmpeg -nostdin -loglevel debug -i all.ts -f null - 2>&1 | grep -c 'Continuity check failed' || true)
    [ "$n" = 0 ] || fail "ffmpeg found $n continuity failures across the segments"
    (cd out && "$tscheck" -q --pts-increasing "${segments[@]}")
    ;;
audio)
    for f in "${segments[@]}"; do
        a=$(ffprobe -v error -select_streams a -show_entries stream=codec_name,profile,sample_rate,channels \
            -of csv=p=0 "out/$f" | sed -n 1p)
        [ "$a" = "aac,LC,44100,2" ] || fail "$f: audio is $a"
    done
    ;;
sync)
    # Flash frames by their mean luma, beep onsets by the peak level of 64-sample windows, on one timeline.
    ffmpeg -nostdin -v error -i out/playlist.m3u8 -filter_complex \
        "[0:v]signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=video.txt[v];[0:a]asetnsamples=n=64,astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.Peak_level:file=audio.txt[a]" \
        -map '[v]' -map '[a]' -f null -
    awk '/pts_time/ { split($3, a, ":"); t = a[2] } /YAVG/ { split($0, b, "="); if (b[2] > 200) print t }' video.txt >flashes
    awk '/pts_time/ { split($3, a, ":"); t = a[2] } /Peak_level/ { split($0, b, "="); loud = b[2] > -10; if (loud && !was) print t; was = loud }' \
        audio.txt >beeps
    [ "$(wc -l <flashes)" = 16 ] || fail "$(wc -l <flashes) flashes: $(tr '\n' ' ' <flashes)"
    [ "$(wc -l <beeps)" = 16 ] || fail "$(wc -l <beeps) beeps: $(tr '\n' ' ' <beeps)"
    paste flashes beeps | awk -v limit="$(awk -v f="$frame" -v p="$aacPacket" 'BEGIN { print f + p }')" '
        { d = $2 - $1; if (d < 0) d = -d; if (d > limit) { print "flash at " $1 " s, beep at " $2 " s"; bad = 1 } }
        END { exit bad }' || fail "flashes and beeps drift apart"
    ;;
diskfull)
    # Files may grow only to halfway into 1.ts: 0.ts is written and listed, 1.ts fails, and the recording ends
    # with the error. What was written of 1.ts ends at a whole access unit.
    s0=$(stat -c %s out/0.ts) s1=$(stat -c %s out/1.ts)
    [ "$s1" -gt "$s0" ] || { echo "1.ts is not larger than 0.ts: no limit fits between them"; exit 77; }
    limitKiB=$(((s0 + (s1 - s0) / 2) / 1024))
    rm -rf full && mkdir full
    status=0
    log=$(bash -c 'trap "" XFSZ; ulimit -f "$1"; shift; exec "$@"' _ "$limitKiB" \
        "$synth" --form hls --out full --seconds 16 --fps 30 --beep-every 1s) || status=$?
    [ "$status" = 1 ] || fail "media-synth exited with $status after a failed write: $log"
    grep -q '^finish error ' <<<"$log" || fail "no finish error in: $log"
    [ "$(grep -c 'An error happened in TsAssetWriter. Error: ' <<<"$log")" = 1 ] || fail "error lines in: $log"
    [ "$(grep "^segment " <<<"$log" | awk "{ print \$2 }" | xargs -n1 basename)" = 0.ts ] || fail "reported: $log"
    grep -qx '0.ts' full/playlist.m3u8 && ! grep -q '1.ts' full/playlist.m3u8 || fail "playlist: $(cat full/playlist.m3u8)"
    [ $(($(stat -c %s full/1.ts) % 188)) = 0 ] || fail "1.ts ends inside a packet"
    (cd full && "$tscheck" -q 0.ts 1.ts)
    errors=$(ffmpeg -nostdin -v error -i full/1.ts -f null - 2>&1)
    [ -z "$errors" ] || fail "ffmpeg reported on the cut file: $errors"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
