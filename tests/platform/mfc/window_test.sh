#!/usr/bin/env bash
# Tarnex's window from the outside, on a virtual display of the test's own:
# window_test.sh CASE. TARNEX and PROBE name the programs, SCREENSHOT the
# script and OUT_DIR where it writes. Exit 0 pass, 1 fail, 77 skipped (no
# Xvfb, xdotool or python3, or the display would not start).
set -uo pipefail

: "${TARNEX:?}" "${PROBE:?}"
case_name=${1:?usage: window_test.sh CASE}
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing (./dev installs it)"; exit 77; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/window_test.XXXXXX")
xvfb=""
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}
# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.05
  done
}
lines_at_least() { [ -f "$tmp/log" ] && [ "$(wc -l <"$tmp/log")" -ge "$1" ]; }
alive() { kill -0 "$app" 2>/dev/null; }
gone() { ! alive; }

start_display() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.err" &
  xvfb=$!
  if ! wait_for 20 test -s "$tmp/display"; then
    echo "SKIPPED: Xvfb did not start: $(tail -n 1 "$tmp/xvfb.err")"
    exit 77
  fi
  export DISPLAY=:$(head -n 1 "$tmp/display")
}

# start_tarnex ARGS...: a fresh device state, the log in $tmp/log; sets
# $wid to its window.
start_tarnex() {
  rm -rf "$tmp/state" "$tmp/log"
  "$TARNEX" --state "$tmp/state" --log-file "$tmp/log" "$@" >"$tmp/out" 2>"$tmp/err" &
  app=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarnex$' | head -n 1)
  if [ -z "$wid" ]; then
    fail "no window titled Tarnex: $(cat "$tmp/err")"
    exit 1
  fi
}

# wait_exit: Tarnex must end within 30 s; sets $rc.
wait_exit() {
  if ! wait_for 30 gone; then
    fail "Tarnex did not end"
    kill "$app"
  fi
  wait "$app"
  rc=$?
  app=""
}

# Pixels of Tarnex's template (dialog units, the dialog's rectangle and its
# controls) by the base units the front end measures: the classic rule,
# rounded as MulDiv rounds.
muldiv() { echo $(( ($1 * $2 * 2 + $3) / ($3 * 2) )); }
layout() {
  read -r bx by < <("$PROBE" units) || { fail "window_probe units failed"; exit 1; }
  [ "$bx" -ge 4 ] && [ "$bx" -le 16 ] && [ "$by" -ge 8 ] && [ "$by" -le 32 ] ||
    fail "implausible base units $bx x $by for an 8-point font"
  px() { echo "$(muldiv "$1" "$bx" 4) $(muldiv "$2" "$by" 8) $(muldiv "$3" "$bx" 4) $(muldiv "$4" "$by" 8)"; }
  read -r _ _ win_w win_h < <(px 0 0 270 103)
  dial=$(px 7 9 50 14)
  handup=$(px 95 9 50 14)
  status=$(px 185 9 50 14)
  logbox=$(px 9 33 254 65)
}
# click RECT [DX DY] [REPEAT]: the mouse at the rectangle's centre (or at
# DX, DY inside it), clicked REPEAT times.
click() {
  local x y w h
  read -r x y w h <<<"$1"
  local cx=$((x + ${2:-$((w / 2))})) cy=$((y + ${3:-$((h / 2))}))
  xdotool mousemove --window "$wid" "$cx" "$cy" click --repeat "${4:-1}" --delay 80 1
}
expect_log() {
  printf '%s' "$1" | cmp -s - "$tmp/log" ||
    fail "$2: the log differs; expected:"$'\n'"$1"$'\n'"got:"$'\n'"$(cat "$tmp/log")"
}

dial_lines=$'Dialing start, wait .......\nDialing start ok .......\n'
status_line=$'status : RASCS_Connected  , errCode : 0\n'

case_mouse() {
  # Size from the template, the icon from the .res, Dial then Status by
  # mouse, a word of the log selected by a double click is replaced by the
  # next line, Escape closes with exit 0 and the state is saved.
  start_display
  layout
  start_tarnex
  local geometry
  geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/ *Geometry: //p')
  [ "$geometry" = "${win_w}x${win_h}" ] ||
    fail "client size $geometry, expected ${win_w}x${win_h} (base units $bx x $by)"

  "$PROBE" icon "$wid" >"$tmp/icons" || fail "no window icon"
  local size
  for size in 48x48 32x32 16x16; do
    grep -q "^$size " "$tmp/icons" || fail "no $size image in the window icon: $(cat "$tmp/icons")"
  done
  grep -q "opaque=0 " "$tmp/icons" && fail "an icon image has no opaque pixel: $(cat "$tmp/icons")"

  click "$dial"
  wait_for 30 lines_at_least 2 || fail "Dial: no two log lines"
  expect_log "$dial_lines" "after Dial"
  click "$status"
  wait_for 30 lines_at_least 3 || fail "Status: no third log line"
  expect_log "$dial_lines$status_line" "after Status"

  # The first word of the first line, "Dialing", a few pixels in.
  local line_mid=$((by / 2 + 3))
  click "$logbox" 12 "$line_mid" 2
  click "$status"
  wait_for 30 lines_at_least 4 || fail "Status after the selection: no new line"
  expect_log "${status_line} start, wait .......
Dialing start ok .......
$status_line" "the selected word replaced"

  xdotool key Escape
  wait_exit
  [ $rc -eq 0 ] || fail "Escape: exit $rc, expected 0"
  [ -f "$tmp/state/HKCU.hive" ] || fail "the device's state was not saved"
}

case_keyboard() {
  # Focus starts on Dial (Space presses it); Tab walks Dial, Handup,
  # Status, the log; Enter presses the focused button; Enter in the log is
  # OK, which ends the run.
  start_display
  start_tarnex
  xdotool windowfocus --sync "$wid" || fail "cannot focus the window"
  xdotool key space
  wait_for 30 lines_at_least 2 || fail "Space: Dial did not log"
  xdotool key Tab Tab Return
  wait_for 30 lines_at_least 3 || fail "Tab Tab Enter: Status did not log"
  expect_log "$dial_lines$status_line" "Space, Tab Tab Enter"
  xdotool key Tab Return
  wait_exit
  [ $rc -eq 0 ] || fail "Enter in the log: exit $rc, expected 0"
  expect_log "$dial_lines$status_line" "Enter in the log presses nothing"
}

case_close() {
  # The close button's request and SIGTERM end the run as the cancel
  # command: exit 0, the state saved.
  start_display
  start_tarnex
  "$PROBE" close "$wid" || fail "window_probe close failed"
  wait_exit
  [ $rc -eq 0 ] || fail "close button: exit $rc, expected 0"
  [ -f "$tmp/state/HKCU.hive" ] || fail "close button: the state was not saved"
  start_tarnex
  kill -TERM "$app"
  wait_exit
  [ $rc -eq 0 ] || fail "SIGTERM: exit $rc, expected 0"
  [ -f "$tmp/state/HKCU.hive" ] || fail "SIGTERM: the state was not saved"
}

case_screenshot() {
  # The README's picture script, into the build folder: a PNG of the
  # window's size with something drawn in each control and plain
  # background between the buttons.
  : "${SCREENSHOT:?}" "${OUT_DIR:?}"
  for tool in xwd xwdtopnm pnmtopng; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing (./dev installs it)"; exit 77; }
  done
  start_display
  layout
  kill "$xvfb"; wait "$xvfb" 2>/dev/null; xvfb=""  # the script brings its own
  local png=$OUT_DIR/tarnex.png
  rm -f "$png"
  BUILD=$(dirname "$(dirname "$TARNEX")") bash "$SCREENSHOT" "$png" >"$tmp/shot.out" 2>&1
  local src=$?
  [ $src -eq 0 ] || { fail "the screenshot script failed ($src): $(cat "$tmp/shot.out")"; return; }
  local d h s gap
  read -r dx dy dw dh <<<"$dial"
  read -r hx _ _ _ <<<"$handup"
  gap="$((dx + dw + 2)) $((dy + 2)) $((hx - dx - dw - 4)) $((dh - 4))"
  python3 "$here/window_png_check.py" "$png" "$win_w" "$win_h" "$gap" \
    "Dial:$dial" "Handup:$handup" "Status:$status" "log:$logbox" >"$tmp/check" 2>&1 ||
    fail "$(cat "$tmp/check")"
}

"case_$case_name"
if [ $failures -ne 0 ] && [ -s "$tmp/err" ]; then
  echo "---- Tarnex's standard error ----" >&2
  tail -n 30 "$tmp/err" >&2
fi
[ $failures -eq 0 ]
