#!/usr/bin/env bash
# Builds the message decoder's fuzz target with clang's libFuzzer and runs it for a bounded time
# (FUZZ_SECONDS, default 30). Any crash, leak or sanitizer report fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
out=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
mkdir -p "$out/corpus"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -I"$root/Sources" \
  "$here/DecodeMessageFuzzer.cpp" "$root/Sources/recorder/MessageWithPayload.cpp" \
  "$root/Sources/recorder/EncodableMessageWithPayload.cpp" -o "$out/decode_message_fuzzer"

seed() { printf '%s' "$2" >"$out/corpus/$1"; }
seed daemon '{"type":"daemon-start","payload":{"daemonOptions":{"port":8080,"secret":"s"}}}'
seed init '{"type":"recorder-init","payload":{"recordingOptions":{"fps":30.0,"displayId":4294967295,"cropRect":{"X":0,"Y":0,"Width":1,"Height":1},"outputPath":"/tmp/a","enableDND":true}}}'
seed display '{"type":"get-display-screenshots","payload":{"displayIdsFromElectron":[1,2e0,-3]}}'
seed window '{"type":"change-active-window","payload":{"kCGWindowOwnerName":"日本","kCGWindowOwnerPID":12,"kCGWindowName":null}}'

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/decode_message_fuzzer" -max_total_time="$seconds" -max_len=4096 -dict="$here/decode.dict" \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" 2>"$out/fuzz.log" || {
    tail -n 60 "$out/fuzz.log"
    echo "decode fuzzer: failed (log: $out/fuzz.log)" >&2
    exit 1
  }
tail -n 3 "$out/fuzz.log"
echo "decode fuzzer: no crash, leak or sanitizer report in ${seconds} s"
