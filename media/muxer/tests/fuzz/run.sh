#!/usr/bin/env bash
# Builds the transport-stream multiplexer's fuzz target with clang's libFuzzer (again only when one of its
# sources or headers is newer than the binary) and runs it for a bounded time (FUZZ_SECONDS, default 20).
# Any crash, leak, sanitizer report or stream fault fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/scripts/fuzz-run.sh"
out=${1:-$root/build-fuzz-tsmuxer}
seconds=${FUZZ_SECONDS:-20}
bin=$out/ts_muxer_fuzzer
mkdir -p "$out/corpus"

# The multiplexer library is every source of media/muxer (it depends on nothing else).
sources=("$here/TsMuxerFuzzer.cpp" "$root"/media/muxer/*.cpp)
# The folder itself: its time moves when a file is added or removed.
inputs=("${sources[@]}" "$root"/media/muxer/*.h "$root/media/muxer" "$0")
stale=0
[[ -x $bin ]] || stale=1
for f in "${inputs[@]}"; do [[ $f -nt $bin ]] && stale=1; done
if ((stale)); then
  echo "ts muxer fuzzer: building"
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wall -Wextra -Werror -I"$root" "${sources[@]}" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi

# Seeds: the corpus of earlier runs stays; these make sure the first run starts from meaningful calls.
cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true

fuzz_run "ts muxer fuzzer" "stream fault" "$seconds" "$out" "$bin" -max_len=2048 -rss_limit_mb=4096 -timeout=20
