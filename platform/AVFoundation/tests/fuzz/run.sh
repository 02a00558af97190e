#!/usr/bin/env bash
# Builds the capture-devices file fuzz target with clang's libFuzzer, together with the capture platform and the
# platform folders beneath it, instrumented (the CoreAudio fuzz folder's platform-fuzz.mk: only what changed is
# rebuilt), and runs it for a bounded time (FUZZ_SECONDS, default 20). Any crash, leak, sanitizer report or
# unusable camera fails the run. The target writes each input into its scratch folder as the file it names.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/platform/CoreAudio/tests/fuzz/platform-fuzz.sh"

platform_fuzz "capture devices fuzzer" "unusable camera" "${1:-$root/build-fuzz-capture-devices}" \
  capture_devices_fuzzer "$here/seeds" "$here/devices.dict" 2048 ROOT="$root" \
  FUZZER="$here/CaptureDevicesFuzzer.cpp" \
  PLATFORMS="Foundation CoreFoundation CoreMedia CoreVideo CoreAudio CoreGraphics VideoToolbox AVFoundation" \
  EXTRA_SOURCES="$(echo "$root"/platform/VideoToolbox/src/backend/*.cpp)" EXTRA_INCLUDES="$root/platform/VideoToolbox/src" \
  PKGS="libavformat libavcodec libavutil libswscale x264 x11 xext xfixes xi xres xcomposite icu-uc icu-i18n"
