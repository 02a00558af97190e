# shellcheck shell=bash
# Sourced by the fuzz scripts: the bounded run of a built libFuzzer target and its report.
#   fuzz_run NAME FAULT SECONDS OUT BINARY [libFuzzer options...]
# Runs BINARY in the current folder for SECONDS on the corpus OUT/corpus, with the target's own options, its log
# in OUT/fuzz.log and any crashing input in OUT. NAME is what the messages call the target ("decode fuzzer"),
# FAULT the fault the target itself checks for ("failed round trip"). Any crash, leak, sanitizer report or
# checked fault prints the end of the log and ends the calling script with status 1.
fuzz_run() {
  local name=$1 fault=$2 seconds=$3 out=$4 binary=$5
  shift 5
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" -max_total_time="$seconds" "$@" -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" \
    2>"$out/fuzz.log" || {
      tail -n 60 "$out/fuzz.log"
      echo "$name: failed (log: $out/fuzz.log)" >&2
      exit 1
    }
  tail -n 3 "$out/fuzz.log"
  echo "$name: no crash, leak, sanitizer report or $fault in ${seconds} s"
}
