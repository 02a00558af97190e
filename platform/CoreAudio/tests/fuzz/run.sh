#!/usr/bin/env bash
# Builds the simulated audio world's file fuzz target with clang's libFuzzer, together with the audio platform
# sources, instrumented (platform-fuzz.mk: only what changed is rebuilt), and runs it for a bounded time
# (FUZZ_SECONDS, default 20). Any crash, leak, sanitizer report or broken world fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$here/platform-fuzz.sh"

platform_fuzz "audio world fuzzer" "broken world" "${1:-$root/build-fuzz-audio-world}" world_file_fuzzer \
  "$here/seeds" "$here/world.dict" 4096 ROOT="$root" FUZZER="$here/WorldFileFuzzer.cpp" \
  PLATFORMS="CoreFoundation CoreAudio"
