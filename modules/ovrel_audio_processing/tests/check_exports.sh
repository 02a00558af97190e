#!/bin/sh
# Checks the shared library with binutils: exactly the four C functions exported, its SONAME, and a run-time
# dependency on the system's webrtc-audio-processing.
set -eu
lib=$1
exports=$(nm -D --defined-only --extern-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="OvrelWebRtcAECCreate OvrelWebRtcAECDestroy OvrelWebRtcAECGetInputNumFrames OvrelWebRtcAECRemoveEchoes "
if [ "$exports" != "$expected" ]; then
    echo "exports: $exports"
    echo "expected: $expected"
    exit 1
fi
dynamic=$(readelf -d "$lib")
echo "$dynamic" | grep -q 'Library soname: \[libovrel_audio_processing.so\]' || { echo "$dynamic"; exit 1; }
echo "$dynamic" | grep -q 'Shared library: \[libwebrtc_audio_processing.so.1\]' || { echo "$dynamic"; exit 1; }
echo "exports and dependencies as expected"
