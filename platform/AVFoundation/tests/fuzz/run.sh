#!/usr/bin/env bash
# Builds the capture-devices file fuzz target with clang's libFuzzer, together with the capture platform and the
# platform folders beneath it, instrumented (the CoreAudio fuzz folder's platform-fuzz.mk: only what changed is
# rebuilt), and runs it for a bounded time (FUZZ_SECONDS, default 20). Any crash, leak, sanitizer report or
# unusable camera fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
out=${1:-$root/build-fuzz-capture-devices}
seconds=${FUZZ_SECONDS:-20}
mkdir -p "$out/corpus"

make --no-print-directory -s -j4 -f "$root/platform/CoreAudio/tests/fuzz/platform-fuzz.mk" ROOT="$root" OUT="$out" \
  TARGET=capture_devices_fuzzer FUZZER="$here/CaptureDevicesFuzzer.cpp" \
  PLATFORMS="Foundation CoreFoundation CoreMedia CoreVideo CoreAudio CoreGraphics VideoToolbox AVFoundation" \
  EXTRA_SOURCES="$(echo "$root"/platform/VideoToolbox/src/backend/*.cpp)" EXTRA_INCLUDES="$root/platform/VideoToolbox/src" \
  PKGS="libavformat libavcodec libavutil libswscale x264 x11 xext xfixes xi xres xcomposite icu-uc icu-i18n"

# Sources clang cannot compile yet are in the target without instrumentation: say which, every run.
find "$out/obj" -name '*.uninstrumented' | sed "s|^$out/obj/|note: uninstrumented: |; s|\.o\.uninstrumented\$|.cpp|"

cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true

# Run in a scratch folder: the target writes each input there as the file it names.
scratch=$out/scratch
rm -rf "$scratch" && mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/capture_devices_fuzzer" -max_total_time="$seconds" -max_len=2048 -timeout=10 -dict="$here/devices.dict" \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" 2>"$out/fuzz.log" || {
    tail -n 60 "$out/fuzz.log"
    echo "capture devices fuzzer: failed (log: $out/fuzz.log)" >&2
    exit 1
  }
tail -n 3 "$out/fuzz.log"
echo "capture devices fuzzer: no crash, leak, sanitizer report or unusable camera in ${seconds} s"
