# shellcheck shell=bash
# Sourced by the platform fuzz scripts: builds one target with platform-fuzz.mk and runs it for a bounded time.
#   platform_fuzz NAME FAULT OUT TARGET SEEDS DICT MAX_LEN [make variables...]
# NAME is what the messages call the target ("audio world fuzzer"), FAULT the fault the target itself checks
# for ("broken world"); SEEDS is the folder of seed inputs; the make variables are FUZZER=, PLATFORMS= and so on.
# Needs FUZZ_SECONDS (default 20). Any crash, leak, sanitizer report or checked fault fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/../../../../scripts/fuzz-run.sh"

platform_fuzz() {
  local name=$1 fault=$2 out=$3 target=$4 seeds=$5 dict=$6 max_len=$7
  shift 7
  local seconds=${FUZZ_SECONDS:-20}
  local mk
  mk=$(dirname "${BASH_SOURCE[0]}")/platform-fuzz.mk
  mkdir -p "$out/corpus"
  # The target runs in a scratch folder inside OUT: name OUT absolutely, so a relative OUT still works there.
  out=$(cd "$out" && pwd)

  make --no-print-directory -s -j4 -f "$mk" OUT="$out" TARGET="$target" "$@"

  # Sources clang cannot compile yet are in the target without instrumentation: say which, every run.
  find "$out/obj" -name '*.uninstrumented' | sed "s|^$out/obj/|note: uninstrumented: |; s|\.o\.uninstrumented\$|.cpp|"

  cp -n "$seeds"/* "$out/corpus/" 2>/dev/null || true

  # Run in a scratch folder, so that nothing the target writes by a relative path lands in the caller's folder.
  scratch=$out/scratch
  rm -rf "$scratch" && mkdir -p "$scratch"
  trap 'rm -rf "$scratch"' EXIT
  cd "$scratch" || exit 1
  fuzz_run "$name" "$fault" "$seconds" "$out" "$out/$target" -max_len="$max_len" -timeout=10 -dict="$dict"
}
