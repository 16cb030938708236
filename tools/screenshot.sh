#!/usr/bin/env bash
# Picture of Tarnex's window after "Dial" and "Status", for the README:
#   tools/screenshot.sh [OUT.png]      (default docs/tarnex.png)
# BUILD names the build folder (default build). Runs a virtual display of
# its own (Xvfb), a fresh device state, presses by keyboard (the focus
# starts on "Dial"), then takes the window with xwd and converts it with
# netpbm. Exit 0 done, 1 failed, 77 a tool is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/tarnex.png}
build=${BUILD:-build}
tarnex=$build/bin/Tarnex

for tool in Xvfb xdotool xwd xwdtopnm pnmtopng; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (./dev installs it)" >&2; exit 77; }
done
[ -x "$tarnex" ] || { echo "screenshot: no $tarnex; build first" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/screenshot.XXXXXX")
xvfb=""
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
die() { echo "screenshot: $*" >&2; exit 1; }

# wait_for SECONDS COMMAND...: polls the command until it succeeds.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.05
  done
}
lines_at_least() { [ -f "$tmp/log" ] && [ "$(wc -l <"$tmp/log")" -ge "$1" ]; }

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.err" &
xvfb=$!
wait_for 20 test -s "$tmp/display" || die "Xvfb did not start: $(tail -n 1 "$tmp/xvfb.err")"
export DISPLAY=:$(head -n 1 "$tmp/display")

CEDEV_MODULE_PATH=${CEDEV_MODULE_PATH:-$build/modules} \
  "$tarnex" --state "$tmp/state" --log-file "$tmp/log" >"$tmp/out" 2>"$tmp/err" &
app=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarnex$' | head -n 1)
[ -n "$wid" ] || die "no Tarnex window: $(cat "$tmp/err")"
xdotool windowfocus --sync "$wid" || die "cannot focus the window"
xdotool key space
wait_for 30 lines_at_least 2 || die "Dial logged nothing"
xdotool key Tab Tab space
wait_for 30 lines_at_least 3 || die "Status logged nothing"
# The log file is written once the window has drawn the change.
mkdir -p "$(dirname "$out")"
xwd -silent -id "$wid" >"$tmp/window.xwd" || die "xwd failed"
xwdtopnm "$tmp/window.xwd" 2>/dev/null | pnmtopng >"$tmp/window.png" 2>/dev/null || die "conversion failed"
mv "$tmp/window.png" "$out"
xdotool key Escape
wait "$app"
rc=$?
app=""
[ $rc -eq 0 ] || die "Tarnex ended with $rc"
echo "screenshot: $out"
