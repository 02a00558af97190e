#!/usr/bin/env bash
# Builds the simulated audio world's file fuzz target with clang's libFuzzer, together with the audio platform
# sources, instrumented (platform-fuzz.mk: only what changed is rebuilt), and runs it for a bounded time
# (FUZZ_SECONDS, default 20). Any crash, leak, sanitizer report or broken world fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
out=${1:-$root/build-fuzz-audio-world}
seconds=${FUZZ_SECONDS:-20}
mkdir -p "$out/corpus"

make --no-print-directory -s -j4 -f "$here/platform-fuzz.mk" ROOT="$root" OUT="$out" TARGET=world_file_fuzzer \
  FUZZER="$here/WorldFileFuzzer.cpp" PLATFORMS="CoreFoundation CoreAudio"

# Sources clang cannot compile yet are in the target without instrumentation: say which, every run.
find "$out/obj" -name '*.uninstrumented' | sed "s|^$out/obj/|note: uninstrumented: |; s|\.o\.uninstrumented\$|.cpp|"

cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true

# Run in a scratch folder, so that nothing a world names by a relative path lands in the caller's folder.
scratch=$out/scratch
rm -rf "$scratch" && mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/world_file_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -dict="$here/world.dict" \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" 2>"$out/fuzz.log" || {
    tail -n 60 "$out/fuzz.log"
    echo "audio world fuzzer: failed (log: $out/fuzz.log)" >&2
    exit 1
  }
tail -n 3 "$out/fuzz.log"
echo "audio world fuzzer: no crash, leak, sanitizer report or broken world in ${seconds} s"
