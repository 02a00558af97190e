# Sourced by the scripts beside it: a scratch folder ($out) removed at exit, and one Xvfb display at a time
# with a full-screen fixture window redrawn 30 times a second (a moving bar and a frame counter).
out=$(mktemp -d)
pids=()
# Ends the display and its window, the last started first.
stopDisplay() {
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  pids=()
}
trap 'stopDisplay; rm -rf "$out"' EXIT

# startDisplay WxH FIXTURE: starts both and exports DISPLAY.
startDisplay() {
  rm -f "$out/dpy"
  Xvfb -displayfd 3 -nolisten tcp -ac -br -screen 0 "${1}x24" 3>"$out/dpy" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $out/dpy ]] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$out/dpy")"
  # The window's stdin is a FIFO this shell holds open, so that it runs until it is ended.
  [[ -p $out/hold ]] || { mkfifo "$out/hold" && exec 5<>"$out/hold"; }
  "$2" --title Bench --size "$1" --animate 30 <"$out/hold" >"$out/fixture.log" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$out/fixture.log" && break; sleep 0.1; done
}
