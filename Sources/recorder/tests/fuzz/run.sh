#!/usr/bin/env bash
# Builds the message decoder's fuzz target with clang's libFuzzer (again only when one of its sources or the
# headers they include changed) and runs it for a bounded time (FUZZ_SECONDS, default 30) on inputs of up to
# 64 KiB. Each input is checked for crashes and for the round trip: a decoded message, written back as JSON
# text, decodes to the same message. Any crash, leak, sanitizer report or failed round trip fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/scripts/fuzz-run.sh"
out=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
mkdir -p "$out/corpus"

fuzzer="$out/decode_message_fuzzer"
sources=("$here/DecodeMessageFuzzer.cpp" "$root/Sources/recorder/MessageWithPayload.cpp"
  "$root/Sources/recorder/EncodableMessageWithPayload.cpp")
# The sources and the headers they include (the recorder's own headers and nlohmann's), and this script.
inputs=("${sources[@]}" "$0" "$root"/Sources/recorder/*.h)
newer=""
if [[ -x $fuzzer ]]; then
  newer=$(find "${inputs[@]}" /usr/include/nlohmann -newer "$fuzzer" -print -quit 2>/dev/null || true)
fi
if [[ ! -x $fuzzer || -n $newer ]]; then
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" -I"$root/Sources" "${sources[@]}" -o "$fuzzer.new"
  mv "$fuzzer.new" "$fuzzer"
fi

seed() { printf '%s' "$2" >"$out/corpus/$1"; }
seed daemon '{"type":"daemon-start","payload":{"daemonOptions":{"port":8080,"secret":"s"}}}'
seed init '{"type":"recorder-init","payload":{"recordingOptions":{"fps":30.0,"displayId":4294967295,"cropRect":{"X":0,"Y":0,"Width":1,"Height":1},"outputPath":"/tmp/a","enableDND":true}}}'
seed display '{"type":"get-display-screenshots","payload":{"displayIdsFromElectron":[1,2e0,-3]}}'
seed window '{"type":"change-active-window","payload":{"kCGWindowOwnerName":"日本","kCGWindowOwnerPID":12,"kCGWindowName":null}}'
# Near the size limit: long texts with escapes and slashes, and a long list of numbers.
long=$(printf 'a\\/b\\u00e9\\"c\\\\%.0s' $(seq 1 1800))
seed long-text "{\"type\":\"recorder-init\",\"payload\":{\"kCGWindowName\":\"$long\",\"recordingOptions\":{\"outputPath\":\"$long\"}}}"
numbers=$(seq -s, -4000 4000)
seed long-list "{\"type\":\"get-display-screenshots\",\"payload\":{\"displayIdsFromElectron\":[$numbers]}}"

fuzz_run "decode fuzzer" "failed round trip" "$seconds" "$out" "$fuzzer" -max_len=65536 -dict="$here/decode.dict"
