#!/usr/bin/env bash
# The framework's start-up from the outside, one case per run:
# mfc_main_test.sh CASE. APP names the test program (main_test_app.cpp
# linked with cemfcmain). Exit 0 pass, 1 fail.
set -uo pipefail
# CEDEV_EMULATOR runs the build's programs where they are not the host's
# (qemu-arm in the 32-bit ARM build); empty on the host.
read -r -a emulator <<<"${CEDEV_EMULATOR:-}"

: "${APP:?APP must name the test program}"
case_name=${1:?usage: mfc_main_test.sh CASE}
prog=$(basename "$APP")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mfc_main_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}
show() {
  echo "---- stdout ----" >&2; cat "$tmp/out" >&2
  echo "---- stderr ----" >&2; cat "$tmp/err" >&2
}
# run ARGS...: the program with stdin from $tmp/in (empty unless written),
# output in $tmp/out and $tmp/err, exit code in $rc.
run() {
  [ -f "$tmp/in" ] || : >"$tmp/in"
  timeout 60 "${emulator[@]}" "$APP" "$@" <"$tmp/in" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ $rc -eq 124 ] && fail "$prog $* did not end within 60 s"
}
has() { grep -qF -- "$2" "$1" || { fail "missing in $(basename "$1"): $2"; return 1; }; }
lines() { wc -l <"$1"; }

case_help() {
  # Usage on standard output, nothing booted (the state folder stays unmade).
  run --help --state "$tmp/state"
  [ $rc -eq 0 ] || fail "--help: exit $rc"
  has "$tmp/out" "usage: $prog [--press NAME,NAME,...] [options]"
  has "$tmp/out" "--dial-result R"
  [ -s "$tmp/err" ] && fail "--help: standard error not empty"
  [ -e "$tmp/state" ] && fail "--help booted the device"
  [ $failures -eq 0 ] || show
}

case_bad_use() {
  # Each: exit 2, one line "<prog>: ..." on standard error, nothing on
  # standard output, the device not booted.
  local args expected
  while IFS='|' read -r args expected; do
    # shellcheck disable=SC2086
    eval "run --state \"\$tmp/state\" $args"
    [ $rc -eq 2 ] || fail "$args: exit $rc, expected 2"
    [ "$(lines "$tmp/err")" -eq 1 ] || fail "$args: one line on standard error expected"
    has "$tmp/err" "$prog: $expected"
    [ -s "$tmp/out" ] && fail "$args: standard output not empty"
    [ $failures -eq 0 ] || { show; return; }
  done <<'EOF'
--bogus|unknown option '--bogus'
extra|unexpected argument 'extra'
--packet-size 100|--packet-size is 64 or 512, not '100'
--dial-result MAYBE|--dial-result is CONNECT, BUSY, NO-CARRIER, NO-ANSWER, NO-DIALTONE or SILENT, not 'MAYBE'
--trace-level high|--trace-level takes a number
--press|option --press needs a value
--press ''|--press needs button names
--press 'Ping,,OK'|--press has an empty button name in 'Ping,,OK'
--press Ping --press OK|--press given twice
--pcap ''|--pcap needs a file name
--state ''|--state needs a folder
EOF
  [ -e "$tmp/state" ] && fail "bad use booted the device"
  # A name that is no button is known once the dialog is up: still bad
  # use, and nothing is pressed (no "ping" before it).
  run --press Ping,Dial,OK --state "$tmp/state"
  [ $rc -eq 2 ] || fail "unknown button: exit $rc, expected 2"
  [ "$(lines "$tmp/err")" -eq 1 ] || fail "unknown button: one line on standard error expected"
  has "$tmp/err" "$prog: --press: no button 'Dial' in the dialog"
  [ -s "$tmp/out" ] && fail "unknown button: something was pressed"
  [ $failures -eq 0 ] || show
}

case_scripted() {
  # The presses in order, each log line on standard output as written; the
  # boot ran before InitInstance (the device profile's port is there); the
  # device's state is saved at the end. OK and an unended list end alike.
  local list
  for list in Ping,Pong,ping,OK Ping,Pong,ping Ping,Pong,ping,cancel; do
    rm -rf "$tmp/state"
    run --press "$list" --state "$tmp/state" --dial-result no-dialtone
    [ $rc -eq 0 ] || fail "$list: exit $rc, expected 0"
    printf 'ping\nport COM2:\nping\n' | cmp -s - "$tmp/out" || fail "$list: log lines differ"
    [ -s "$tmp/err" ] && fail "$list: standard error not empty (no --trace-level given)"
    [ -f "$tmp/state/HKCU.hive" ] || fail "$list: the device's state was not saved"
    [ $failures -eq 0 ] || { show; return; }
  done
}

case_trace_and_registry() {
  # --trace-level relays the driver's output to standard error; the log
  # stays alone on standard output, with --registry's dump after it.
  run --press Ping --trace-level 2 --registry --state "$tmp/state"
  [ $rc -eq 0 ] || fail "exit $rc"
  has "$tmp/err" "kavor usbserial driver version:1.1"
  [ "$(head -n 1 "$tmp/out")" = "ping" ] || fail "the log line is not first on standard output"
  has "$tmp/out" "[HKEY_LOCAL_MACHINE\\ExtModems\\kavormodem_com2]"
  [ $failures -eq 0 ] || show
}

case_no_window() {
  # A window that cannot be made: exit 1 after one line saying why.
  local id expected
  while IFS='|' read -r id expected; do
    MFC_MAIN_TEST_DIALOG=$id run --press Ping --state "$tmp/state"
    [ $rc -eq 1 ] || fail "template $id: exit $rc, expected 1"
    [ "$(lines "$tmp/err")" -eq 1 ] || fail "template $id: one line on standard error expected"
    has "$tmp/err" "$prog: the dialog's window could not be created: $expected"
    [ -s "$tmp/out" ] && fail "template $id: standard output not empty"
    [ $failures -eq 0 ] || { show; return; }
  done <<'EOF'
299|no dialog template 299 in the program's resources
201|dialog template 201 is unusable
EOF
}

case_terminal() {
  # Without --press: the dialog as text, keys from standard input; the end
  # of the input closes it, so a run with nothing to read ends.
  printf 'po' >"$tmp/in"
  run --state "$tmp/state"
  [ $rc -eq 0 ] || fail "keys: exit $rc"
  has "$tmp/out" "== Test Dialog =="
  has "$tmp/out" "[p] Ping  [o] Pong"
  has "$tmp/out" "port COM2:"
  timeout 60 "${emulator[@]}" "$APP" --state "$tmp/state" </dev/null >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ $rc -eq 0 ] || fail "stdin /dev/null: exit $rc"
  has "$tmp/out" "== Test Dialog =="
  [ $failures -eq 0 ] || show
}

case_terminal_tty() {
  # On a terminal: raw keys (a key acts without Enter), an arrow key's
  # escape sequence is no close, and SIGTERM puts the terminal back and
  # ends the run as the cancel command, with the state saved.
  command -v python3 >/dev/null || { echo "python3 missing: skipped"; exit 77; }
  STATE="$tmp/state" python3 - "${emulator[@]}" "$APP" >"$tmp/out" 2>"$tmp/err" <<'PY'
import os, pty, select, signal, sys, termios, time
pid, fd = pty.fork()
if pid == 0:
    command = sys.argv[1:] + ["--state", os.environ["STATE"]]
    os.execvp(command[0], command)
seen = b""
def wait_for(text, seconds=20):
    global seen
    end = time.time() + seconds
    while text not in seen and time.time() < end:
        if select.select([fd], [], [], 0.1)[0]:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    if text not in seen:
        print("FAIL: no %r on the terminal" % text)
        sys.exit(1)
wait_for(b"[q] close")
if termios.tcgetattr(fd)[3] & termios.ICANON:
    print("FAIL: the terminal is not in raw mode during the run")
os.write(fd, b"\x1b[Ap")
wait_for(b"ping\r\n")
os.kill(pid, signal.SIGTERM)
_, status = os.waitpid(pid, 0)
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
    print("FAIL: SIGTERM: status %d, expected exit 0" % status)
    while select.select([fd], [], [], 0.1)[0]:
        try:
            seen += os.read(fd, 4096)
        except OSError:
            break
    print("the terminal's last output: %r" % seen[-600:])
if not termios.tcgetattr(fd)[3] & termios.ICANON:
    print("FAIL: the terminal was left in raw mode")
print("done")
PY
  [ $? -eq 0 ] || fail "the terminal run failed"
  grep -q '^FAIL' "$tmp/out" && fail "$(grep '^FAIL' "$tmp/out")"
  has "$tmp/out" "done"
  [ -f "$tmp/state/HKCU.hive" ] || fail "the device's state was not saved after SIGTERM"
  [ $failures -eq 0 ] || show
}

"case_$case_name"
[ $failures -eq 0 ]
