#!/usr/bin/env bash
# The program Tarnex from the outside, one case per run: tarnex_test.sh CASE.
# TARNEX names the program; EXIT_ORDER_APP the same program with a watch on
# the C++ runtime (exit_order_app.cpp). Exit 0 pass, 1 fail.
set -uo pipefail
# CEDEV_EMULATOR runs the build's programs where they are not the host's
# (qemu-arm in the 32-bit ARM build); empty on the host.
read -r -a emulator <<<"${CEDEV_EMULATOR:-}"

: "${TARNEX:?TARNEX must name the program}"
case_name=${1:?usage: tarnex_test.sh CASE}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnex_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C

failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}
show() {
  echo "---- stdout ----" >&2; cat "$tmp/out" >&2
  echo "---- stderr ----" >&2; cat "$tmp/err" >&2
}
# run PROGRAM ARGS...: stdin from $tmp/in (empty unless written), output in
# $tmp/out and $tmp/err, exit code in $rc.
run() {
  [ -f "$tmp/in" ] || : >"$tmp/in"
  timeout 60 "${emulator[@]}" "$@" <"$tmp/in" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ $rc -eq 124 ] && fail "$* did not end within 60 s"
}
has() { grep -qF -- "$2" "$1" || { fail "missing in $(basename "$1"): $2"; return 1; }; }
lines() { wc -l <"$1"; }

# The log of Dial, Status, Handup, Status through the driver and the modem.
road_log() {
  printf '%s\n' "Dialing start, wait ......." "Dialing start ok ......." \
    "status : RASCS_Connected  , errCode : 0" "Dialing handup, wait ......." "Handup ok" \
    "status : RASCS_Disconnected  , errCode : 0"
}

case_road() {
  run "$TARNEX" --state "$tmp/state" --press Dial,Status,Handup,Status,OK
  [ $rc -eq 0 ] || fail "exit $rc"
  road_log | cmp -s - "$tmp/out" || fail "the log differs"
  [ -s "$tmp/err" ] && fail "standard error not empty (no --trace-level given)"
  [ $failures -eq 0 ] || show
}

case_busy() {
  # The modem answers BUSY: the dial fails, the service reports nothing
  # more than that to the log.
  run "$TARNEX" --state "$tmp/state" --dial-result BUSY --press Dial,Status,OK
  [ $rc -eq 0 ] || fail "exit $rc"
  printf '%s\n' "Dialing start, wait ......." "Dialing failed" \
    "status : RASCS_Disconnected  , errCode : 0" | cmp -s - "$tmp/out" || fail "the log differs"
  [ $failures -eq 0 ] || show
}

case_close_alike() {
  # OK, cancel, and a list that ends without either: the same log, exit 0,
  # the device's state saved; closing while connected logs nothing more.
  local list
  for list in Dial,Status,OK Dial,Status,Cancel Dial,Status; do
    rm -rf "$tmp/state"
    run "$TARNEX" --state "$tmp/state" --press "$list"
    [ $rc -eq 0 ] || fail "$list: exit $rc"
    road_log | head -n 3 | cmp -s - "$tmp/out" || fail "$list: the log differs"
    [ -f "$tmp/state/HKCU.hive" ] || fail "$list: the device's state was not saved"
    [ $failures -eq 0 ] || { show; return; }
  done
}

case_lost_output() {
  # A log or capture that cannot be written fails the run with one line.
  [ -w /dev/full ] || { echo "no /dev/full" >&2; exit 77; }
  timeout 60 "${emulator[@]}" "$TARNEX" --state "$tmp/state" --press Dial,Status,Handup,OK \
    </dev/null >/dev/full 2>"$tmp/err"
  rc=$?
  [ $rc -eq 1 ] || fail "log to /dev/full: exit $rc, expected 1"
  [ "$(lines "$tmp/err")" -eq 1 ] || fail "log to /dev/full: one line expected"
  has "$tmp/err" "Tarnex: cannot write standard output"
  run "$TARNEX" --state "$tmp/state" --pcap /dev/full --press Dial,Status,Handup,OK
  [ $rc -eq 1 ] || fail "--pcap /dev/full: exit $rc, expected 1"
  [ "$(lines "$tmp/err")" -eq 1 ] || fail "--pcap /dev/full: one line expected"
  has "$tmp/err" "Tarnex: cannot write the capture file '/dev/full': No space left on device"
  [ $failures -eq 0 ] || show
}

case_bad_use() {
  # Each: exit 2, one line "Tarnex: ..." on standard error, nothing on
  # standard output, the device not booted.
  local args expected
  while IFS='|' read -r args expected; do
    # shellcheck disable=SC2086
    eval "run \"\$TARNEX\" --state \"\$tmp/state\" $args"
    [ $rc -eq 2 ] || fail "$args: exit $rc, expected 2"
    [ "$(lines "$tmp/err")" -eq 1 ] || fail "$args: one line on standard error expected"
    has "$tmp/err" "Tarnex: $expected"
    [ -s "$tmp/out" ] && fail "$args: standard output not empty"
    [ -e "$tmp/state" ] && fail "$args: the device was booted"
    [ $failures -eq 0 ] || { show; return; }
  done <<'EOF'
--bogus|unknown option '--bogus'
Dial|unexpected argument 'Dial'
--dial-result MAYBE|--dial-result is CONNECT, BUSY, NO-CARRIER
--press|option --press needs a value
--set-user|option --set-user needs a value
--set-user bob --press Dial|--set-user and --set-password store the account and end
EOF
  # A name that is not one of the dialog's buttons is known once the dialog
  # is up: still bad use, and nothing before it is pressed.
  run "$TARNEX" --state "$tmp/state" --press Dial,Redial,OK
  [ $rc -eq 2 ] || fail "unknown button: exit $rc, expected 2"
  [ "$(lines "$tmp/err")" -eq 1 ] || fail "unknown button: one line on standard error expected"
  has "$tmp/err" "Tarnex: --press: no button 'Redial' in the dialog"
  [ -s "$tmp/out" ] && fail "unknown button: something was pressed"
  [ $failures -eq 0 ] || show
}

case_help() {
  run "$TARNEX" --help --state "$tmp/state"
  [ $rc -eq 0 ] || fail "--help: exit $rc"
  has "$tmp/out" "usage: Tarnex [--press NAME,NAME,...] [options]"
  has "$tmp/out" "--set-password"
  [ -s "$tmp/err" ] && fail "--help: standard error not empty"
  [ -e "$tmp/state" ] && fail "--help booted the device"
  [ $failures -eq 0 ] || show
}

# holds FILE TEXT: the file carries TEXT as UTF-8, as UTF-16LE (at either
# byte alignment), or as the comma-separated hex of either, as a registry
# dump writes binary values.
hex_of() { od -An -v -tx1 | tr -s ' \n' ',,' | sed 's/^,//; s/,$//'; }
# The bytes of a file or a text as " 41 54 48 ": one aligned byte a field.
bytes_of() { printf ' %s ' "$(od -An -v -tx1 | tr -s ' \n' '  ' | sed 's/^ *//; s/ *$//')"; }

holds() {
  local file=$1 text=$2 bytes hex8 hex16
  # Byte-aligned searches of the file's bytes, not a decoding of them:
  # random bytes (the sealed password) would throw a decoder out of step.
  bytes=$(bytes_of <"$file")
  [[ $bytes == *"$(printf '%s' "$text" | bytes_of)"* ]] && return 0
  [[ $bytes == *"$(printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE | bytes_of)"* ]] && return 0
  hex8=$(printf '%s' "$text" | hex_of)
  hex16=$(printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE | hex_of)
  grep -qaiF -- "$hex8" "$file" && return 0
  grep -qaiF -- "$hex16" "$file" && return 0
  return 1
}

case_password() {
  # The account set from the command line, then a dial with the registry
  # dump, the driver's trace and a capture: the password's text is in
  # none of what the runs wrote; the user name is in the dump and the hive.
  command -v iconv >/dev/null || { echo "iconv missing: skipped"; exit 77; }
  local user="alice@wireless" password="Zq7-päss word" f
  local outputs=()
  run "$TARNEX" --state "$tmp/state" --set-user "$user"
  [ $rc -eq 0 ] || fail "--set-user: exit $rc"
  cp "$tmp/out" "$tmp/out.1"; cp "$tmp/err" "$tmp/err.1"
  printf '%s\n' "$password" >"$tmp/in"
  run "$TARNEX" --state "$tmp/state" --set-password
  [ $rc -eq 0 ] || fail "--set-password: exit $rc"
  rm -f "$tmp/in"
  cp "$tmp/out" "$tmp/out.2"; cp "$tmp/err" "$tmp/err.2"
  run "$TARNEX" --state "$tmp/state" --press Dial,Status,Handup,OK --registry \
    --trace-level 6 --pcap "$tmp/capture.pcap"
  [ $rc -eq 0 ] || fail "the dial: exit $rc"
  has "$tmp/out" "Dialing start ok ......."
  has "$tmp/out" "[HKEY_CURRENT_USER\\Software\\Tarnex]"
  has "$tmp/out" "\"Password\"=hex:"
  has "$tmp/out" "\"UserName\"=\"$user\""
  [ -s "$tmp/capture.pcap" ] || fail "no capture was written"
  # The search finds what is there, in both encodings: the user name.
  holds "$tmp/state/HKCU.hive" "$user" || fail "the search does not find the user name in the hive"
  # ... and UTF-16LE text at an odd offset.
  { printf '\001'; printf '%s' "$password" | iconv -f UTF-8 -t UTF-16LE; } >"$tmp/probe.16"
  holds "$tmp/probe.16" "$password" || fail "the search does not find UTF-16LE text"
  rm -f "$tmp/probe.16"
  mapfile -t outputs < <(find "$tmp/state" -type f)
  [ ${#outputs[@]} -ge 2 ] || fail "the state folder holds ${#outputs[@]} files, expected the hive and the key"
  for f in "${outputs[@]}" "$tmp/capture.pcap" "$tmp/out" "$tmp/err" "$tmp/out.1" "$tmp/err.1" \
    "$tmp/out.2" "$tmp/err.2"; do
    holds "$f" "$password" && fail "the password is in ${f#"$tmp"/}"
  done
  [ $failures -eq 0 ] || show
}

case_exit_order() {
  # Start-up and exit of the real program: the table exists before the
  # application object; exit runs the status text's destructor (registered
  # at the first GetStatus, which Status and Handup reach) first, then the
  # application's, then the table's.
  : "${EXIT_ORDER_APP:?EXIT_ORDER_APP must name the watched program}"
  local list registered ran
  while IFS='|' read -r list registered ran; do
    rm -rf "$tmp/state"
    run "$EXIT_ORDER_APP" --state "$tmp/state" --press "$list"
    [ $rc -eq 0 ] || fail "$list: exit $rc"
    grep -q '^FAIL' "$tmp/err" && fail "$list: $(grep '^FAIL' "$tmp/err" | head -n 3)"
    has "$tmp/err" "exit-order: table built before the application: yes"
    [ "$(grep '^exit-order: registered:' "$tmp/err")" = "exit-order: registered: $registered" ] ||
      fail "$list: registration order, expected '$registered'"
    [ "$(grep '^exit-order: ran:' "$tmp/err")" = "exit-order: ran: $ran" ] ||
      fail "$list: exit order, expected '$ran'"
    [ $failures -eq 0 ] || { show; return; }
  done <<'EOF'
Status,OK|table app status-text|status-text app table
Status,Cancel|table app status-text|status-text app table
Handup,OK|table app status-text|status-text app table
Dial,Status,Handup,Status,OK|table app status-text|status-text app table
Dial,OK|table app|app table
OK|table app|app table
EOF
}

"case_$case_name"
[ $failures -eq 0 ]
