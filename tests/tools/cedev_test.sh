#!/usr/bin/env bash
# cedev from the outside, one case per run: cedev_test.sh CASE
# CEDEV names the program. Exit 0 pass, 1 fail, 77 skipped (a tool missing).
set -uo pipefail
# CEDEV_EMULATOR runs the build's programs where they are not the host's
# (qemu-arm in the 32-bit ARM build); empty on the host.
read -r -a emulator <<<"${CEDEV_EMULATOR:-}"

: "${CEDEV:?CEDEV must name the cedev program}"
case_name=${1:?usage: cedev_test.sh CASE}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cedev_test.XXXXXX")
cedev_pid=""
cleanup() {
  if [ -n "$cedev_pid" ] && kill -0 "$cedev_pid" 2>/dev/null; then kill "$cedev_pid"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}
show() {  # the output of the last run, for a failure
  echo "---- stdout ----" >&2; cat "$tmp/out" >&2
  # A long data run leaves many driver lines: cedev's own, then the end.
  local lines
  lines=$(wc -l <"$tmp/err")
  if [ "$lines" -gt 100 ]; then
    echo "---- stderr: cedev's lines of $lines ----" >&2; grep '^cedev' "$tmp/err" >&2
    echo "---- stderr: the last 40 lines ----" >&2; tail -n 40 "$tmp/err" >&2
  else
    echo "---- stderr ----" >&2; cat "$tmp/err" >&2
  fi
}
# Every run keeps its device state here, never in the user's home.
state="$tmp/state"
# run ARGS...: cedev with stdin from $tmp/in (empty unless written), output
# in $tmp/out and $tmp/err, exit code in $rc. A run that hangs is killed.
run() {
  [ -f "$tmp/in" ] || : >"$tmp/in"
  timeout 60 "${emulator[@]}" "$CEDEV" "$@" --state "$state" <"$tmp/in" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ $rc -eq 124 ] && fail "cedev $* did not end within 60 s"
}
has() {  # has FILE TEXT: a fixed text somewhere in the file
  grep -qF -- "$2" "$1" || { fail "missing in $(basename "$1"): $2"; return 1; }
}
lacks() {
  ! grep -qF -- "$2" "$1" || { fail "unexpected in $(basename "$1"): $2"; return 1; }
}
count() { grep -cF -- "$2" "$1"; }
# in_order FILE TEXT...: each text found on a later line than the one before.
in_order() {
  local file=$1 last=0 n
  shift
  for text in "$@"; do
    n=$(grep -nF -- "$text" "$file" | awk -F: -v after="$last" '$1 > after {print $1; exit}')
    if [ -z "$n" ]; then fail "not found after line $last: $text"; return 1; fi
    last=$n
  done
}

case_demo() {
  # Both packet sizes: the whole exchange passes, every section in order.
  for size in 64 512; do
    run demo --packet-size "$size"
    [ $rc -eq 0 ] || fail "--packet-size $size: exit $rc, expected 0"
    in_order "$tmp/out" \
      "kavor usbserial driver version:1.1" \
      "init com success :path:" \
      "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0]" \
      "\"DeviceArrayIndex\"=dword:00000000" \
      "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\KAVOR_USBSER2]" \
      "\"Tsp\"=\"Unimodem.dll\"" \
      "-- active ports --" \
      "COM2:  \"FriendlyName\"=\"KAVOR USBSER\"  key Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0" \
      "COM4:  \"FriendlyName\"=\"KAVOR USBSER\"  key Drivers\\USB\\ClientDrivers\\KAVOR_USBSER1" \
      "COM6:  \"FriendlyName\"=\"KAVOR USBSER\"  key Drivers\\USB\\ClientDrivers\\KAVOR_USBSER2" \
      "[1] open COM4: and COM2: -> both open" \
      "[2] ATI on COM4: -> \"Simulated USB wireless modem\", OK" \
      "[3] dial on COM2: -> ATD#777 answered CONNECT" \
      "[4] carrier up on COM2: -> EV_RLSD, modem status" \
      "[5] data through the call ->" \
      "[6] ATH on COM4: -> ATH answered OK" \
      "[7] carrier down on COM2: -> EV_RLSD" \
      "[8] close -> COM4: and COM2: closed" \
      "[9] unplug -> ports deactivated (no active port), device object freed" \
      "demo passed"
    [ "$(count "$tmp/out" "init com success :path:")" -eq 3 ] || fail "three port-start lines expected"
    has "$tmp/out" "came back (loopback)"
    grep -F "[4] carrier up" "$tmp/out" | grep -qF "RLSD on" || fail "carrier up without MS_RLSD_ON"
    grep -F "[7] carrier down" "$tmp/out" | grep -qF "RLSD off" || fail "carrier down with MS_RLSD_ON"
    has "$tmp/out" "\"NO CARRIER\""
    [ -s "$tmp/err" ] && fail "--packet-size $size: standard error not empty"
    [ $failures -eq 0 ] || { show; return; }
  done
}

case_demo_trace_level() {
  # The level reaches the driver loaded by the stack: its level-4 line
  # shows at 4 and not at 2. --registry prints the whole registry at the end.
  run demo --trace-level 2
  [ $rc -eq 0 ] || fail "level 2: exit $rc"
  lacks "$tmp/out" "CreateSerialObject: DeviceArrayIndex="
  lacks "$tmp/out" "-- registry --"
  run demo --trace-level 4 --registry
  [ $rc -eq 0 ] || fail "level 4: exit $rc"
  has "$tmp/out" "cedev demo: trace level 4"
  [ "$(count "$tmp/out" "CreateSerialObject: DeviceArrayIndex=")" -eq 3 ] ||
    fail "level 4: one CreateSerialObject line per port expected"
  in_order "$tmp/out" "demo passed" "-- registry --" \
    "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\LoadClients\\" "\\KAVOR_USBSER]"
  [ $failures -eq 0 ] || show
}

case_dial_failures() {
  # A dial that does not connect fails step 3 with one line, exit 1, and
  # the demo stops there (a silent modem is caught by the answer time).
  local result expected
  while IFS='|' read -r result expected; do
    run demo --dial-result "$result"
    [ $rc -eq 1 ] || fail "$result: exit $rc, expected 1"
    [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$result: one line on standard error expected"
    has "$tmp/err" "cedev: demo failed at step 3 (dial on COM2:): $expected"
    lacks "$tmp/out" "[4]"
    lacks "$tmp/out" "demo passed"
    [ $failures -eq 0 ] || { show; return; }
  done <<'EOF'
BUSY|the modem answered BUSY to ATD#777, expected CONNECT
NO-CARRIER|the modem answered NO CARRIER to ATD#777, expected CONNECT
NO-ANSWER|the modem answered NO ANSWER to ATD#777, expected CONNECT
NO-DIALTONE|the modem answered NO DIALTONE to ATD#777, expected CONNECT
SILENT|no answer to ATD#777 within 3 s
EOF
}

case_term() {
  # Piped lines go out with CR; each answer is printed before the next line
  # is sent; the driver's output stays off standard output.
  printf 'AT\nATI\n' >"$tmp/in"
  run term COM4:
  [ $rc -eq 0 ] || fail "exit $rc, expected 0"
  in_order "$tmp/out" "AT" "OK" "ATI" "Simulated USB wireless modem" "OK"
  [ "$(count "$tmp/out" "OK")" -eq 2 ] || fail "two OK expected"
  lacks "$tmp/out" "kavor usbserial"
  has "$tmp/err" "kavor usbserial driver version:1.1"
  [ $failures -eq 0 ] || show
}

# wait_for FILE TEXT: until the text shows in the file (10 s at most).
wait_for() {
  local i
  for i in $(seq 100); do grep -qF -- "$2" "$1" && return 0; sleep 0.1; done
  fail "no '$2' within 10 s"
  return 1
}

# start_pty PORT [OPTION...]: cedev pty in the background, its pty in $path.
start_pty() {
  "${emulator[@]}" "$CEDEV" pty "$@" --state "$state" >"$tmp/out" 2>"$tmp/err" </dev/null &
  cedev_pid=$!
  path=""
  for _ in $(seq 300); do
    path=$(head -n1 "$tmp/out" 2>/dev/null)
    [ -n "$path" ] && return 0
    sleep 0.1
  done
  fail "no pty path printed within 30 s"
  return 1
}

# ends_by_itself: the last client closed the pty; cedev ends within 10 s
# with exit 0.
ends_by_itself() {
  local code
  for _ in $(seq 100); do kill -0 "$cedev_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$cedev_pid" 2>/dev/null; then
    fail "cedev still runs 10 s after the client closed the pty"
    return 1
  fi
  wait "$cedev_pid"
  code=$?
  cedev_pid=""
  [ $code -eq 0 ] || fail "exit $code after the hang-up, expected 0"
  has "$tmp/err" "cedev: the client closed $path"
}

# dial: descriptor 3 becomes the session's client and puts COM2: (the port
# that carries calls) into a data call, whose bytes the modem sends back.
dial() {
  exec 3<>"$path"
  printf 'ATD#777\r' >&3
  timeout 10 grep -a -q -m1 CONNECT <&3 || { fail "no CONNECT to ATD#777"; return 1; }
}

# call_data FILE BYTES: random bytes without '+', three of which around a
# pause would be the modem's escape to command mode.
call_data() {
  head -c "$2" /dev/urandom | LC_ALL=C tr '+' '-' >"$1"
}

# same_bytes SENT BACK WHAT: BACK holds SENT, every byte in order.
same_bytes() {
  local sent back
  sent=$(stat -c %s "$1")
  back=$(stat -c %s "$2" 2>/dev/null || echo 0)
  if [ "$back" -ne "$sent" ]; then
    fail "$3: $back of $sent bytes came back"
  elif ! cmp -s "$1" "$2"; then
    fail "$3: the bytes came back changed ($(cmp "$1" "$2" 2>&1 | head -n1))"
  fi
}

case_pty() {
  command -v socat >/dev/null || { echo "socat missing: skipped"; exit 77; }
  local pcap=()
  command -v tshark >/dev/null && pcap=(--pcap "$tmp/pty.pcap")
  start_pty COM4: --link "$tmp/modem" "${pcap[@]}" || { show; return; }
  [ -c "$path" ] || fail "$path is not a character device"
  [ "$(readlink "$tmp/modem")" = "$path" ] || fail "--link does not point to $path"
  # A first client holds the pty for the whole session, so that the short
  # opens of stty and socat are not the hang-up. Speed 0 drops DTR and RTS,
  # a speed again raises them and goes to the port as its rate.
  # stty reports speed 0 on a pty as not done (exit 1) though it is set:
  # wait for cedev's answer whatever stty says.
  exec 3<>"$path"
  stty -F "$path" 0 2>/dev/null
  wait_for "$tmp/err" "cedev: COM4: DTR and RTS off (the pty's speed is 0)"
  stty -F "$path" 115200 && wait_for "$tmp/err" "cedev: COM4: line settings 115200 8N1"
  # A real client: "AT\r" in, the answer out; socat waits 2 s after its input.
  { printf 'AT\r'; sleep 1; } | timeout 20 socat -t 2 - "$tmp/modem,raw,echo=0" >"$tmp/client"
  has "$tmp/client" "OK"
  kill -0 "$cedev_pid" 2>/dev/null || fail "cedev ended while a client still held the pty"
  # The last client hangs up: cedev ends by itself, cleanly, and removes the link.
  exec 3>&-
  ends_by_itself
  in_order "$tmp/err" "cedev: COM4: DTR and RTS on" \
    "cedev: COM4: DTR and RTS off (the pty's speed is 0)" "cedev: COM4: DTR and RTS on" \
    "cedev: the client closed $path" "cedev: COM4: DTR and RTS off (closing)"
  [ -e "$tmp/modem" ] && fail "the link is still there"
  if [ ${#pcap[@]} -gt 0 ]; then
    # On the wire, COM4: is interface index 1, whose lines the driver takes
    # as on from the start (so raising them at the open sends nothing):
    # DTR (wValue bit 0) and RTS (bit 1) off at speed 0, on with the speed,
    # off at the close; and the new rate as SET_LINE_CODING.
    tshark -r "$tmp/pty.pcap" -Y 'usb.setup.bRequest == 0x22 && usb.setup.wIndex == 1' \
      -T fields -e usb.setup.wValue 2>/dev/null | tr '\n' ' ' >"$tmp/lines"
    [ "$(cat "$tmp/lines")" = "0x0002 0x0000 0x0001 0x0003 0x0002 0x0000 " ] ||
      fail "DTR and RTS in the capture: $(cat "$tmp/lines")"
    tshark -r "$tmp/pty.pcap" -Y 'usb.setup.bRequest == 0x20 && usb.setup.wIndex == 1' \
      -T fields -e usb.data_fragment 2>/dev/null >"$tmp/coding"
    grep -qx 00c20100000008 "$tmp/coding" || fail "no SET_LINE_CODING 115200 8N1 in the capture"
  fi
  [ $failures -eq 0 ] || { show; cat "$tmp/client" >&2; }
}

case_pty_hangup() {
  # The bridge raised DTR when it opened COM2:, so the client's hang-up
  # (speed 0) is a DTR drop the modem sees: it ends the call (its &D2), and
  # the client hears NO CARRIER. A speed again raises the lines for the
  # next call.
  start_pty COM2: || { show; return; }
  dial || { show; return; }
  stty -F "$path" 0 2>/dev/null
  timeout 10 grep -a -q -m1 "NO CARRIER" <&3 || fail "no NO CARRIER after speed 0"
  stty -F "$path" 115200 && wait_for "$tmp/err" "cedev: COM2: line settings 115200 8N1"
  printf 'ATD#777\r' >&3
  timeout 10 grep -a -q -m1 CONNECT <&3 || fail "no CONNECT to the second ATD#777"
  exec 3>&-
  ends_by_itself
  in_order "$tmp/err" "cedev: COM2: DTR and RTS on" \
    "cedev: COM2: DTR and RTS off (the pty's speed is 0)" "cedev: COM2: DTR and RTS on" \
    "cedev: COM2: DTR and RTS off (closing)"
  [ $failures -eq 0 ] || show
}

case_pty_slow_client() {
  # The client writes 1 MiB into the call and starts reading only 5 s
  # later: the loopback fills and the port holds cedev's writes far longer
  # than the port's usual write time-out (2 s); still every byte comes
  # back, once and in order.
  local bytes=$((1024 * 1024)) writer
  start_pty COM2: || { show; return; }
  dial || { show; return; }
  call_data "$tmp/sent" "$bytes"
  cat "$tmp/sent" >&3 &
  writer=$!
  sleep 5
  timeout 60 head -c "$bytes" <&3 >"$tmp/back"
  # A writer still blocked means bytes were lost: let it go.
  kill "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  same_bytes "$tmp/sent" "$tmp/back" "slow client"
  exec 3>&-
  ends_by_itself
  lacks "$tmp/err" "dropped"
  [ $failures -eq 0 ] || show
}

case_pty_unread() {
  # A client writes into the call, never reads, and hangs up: the loopback
  # is full, so the port takes nothing more. cedev gives the client's last
  # bytes up after 2 s with one line, and still ends by itself, cleanly.
  local writer
  start_pty COM2: || { show; return; }
  dial || { show; return; }
  call_data "$tmp/sent" $((4 * 1024 * 1024))
  cat "$tmp/sent" >&3 &
  writer=$!
  sleep 2
  kill "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  exec 3>&-
  ends_by_itself
  local dropped="^cedev: COM2: took nothing more for 2 s after the hang-up:"
  dropped+=" the client's last [0-9]+ bytes are dropped$"
  grep -qE "$dropped" "$tmp/err" || fail "no line on the dropped bytes"
  has "$tmp/err" "cedev: COM2: DTR and RTS off (closing)"
  [ $failures -eq 0 ] || show
}

case_pty_duplex() {
  # socat writes the bytes into the call while it reads them back, each in
  # blocks, and writes a block whole before it reads again: the bridge must
  # go on reading the pty while a write to the port waits, or the two wait
  # on each other for good. CEDEV_PTY_DUPLEX_MIB sets the amount.
  command -v socat >/dev/null || { echo "socat missing: skipped"; exit 77; }
  local mib=${CEDEV_PTY_DUPLEX_MIB:-8}
  local bytes=$((mib * 1024 * 1024)) rc started
  # A stall shows as socat never ending; more time for a larger amount.
  local limit=$((mib > 30 ? 2 * mib : 60))
  start_pty COM2: || { show; return; }
  dial || { show; return; }
  call_data "$tmp/sent" "$bytes"
  started=$(date +%s%N)
  timeout "$limit" socat "$path,raw,echo=0" \
    SYSTEM:"cat '$tmp/sent' & head -c $bytes >'$tmp/back'; wait"
  rc=$?
  [ $rc -eq 124 ] && fail "$mib MiB both ways did not end within $limit s"
  echo "cedev_pty_duplex: $mib MiB both ways in $(( ($(date +%s%N) - started) / 1000000 )) ms"
  same_bytes "$tmp/sent" "$tmp/back" "full duplex"
  exec 3>&-
  ends_by_itself
  [ $failures -eq 0 ] || show
}

case_pcap() {
  command -v tshark >/dev/null || { echo "tshark missing: skipped"; exit 77; }
  run demo --pcap "$tmp/demo.pcap"
  [ $rc -eq 0 ] || { fail "demo exit $rc"; show; return; }
  # SET_LINE_CODING: the demo's 115200 8N1 (00 c2 01 00, 0, 0, 8) on COM2:
  # (interface index 0) and COM4: (1).
  tshark -r "$tmp/demo.pcap" -Y 'usb.setup.bRequest == 0x20' \
    -T fields -e usb.setup.wIndex -e usb.data_fragment >"$tmp/coding" 2>/dev/null
  [ -s "$tmp/coding" ] || fail "tshark shows no SET_LINE_CODING request"
  for index in 0 1; do
    grep -qx "$index	00c20100000008" "$tmp/coding" || fail "no SET_LINE_CODING 115200 8N1 for index $index"
  done
  # AT traffic as bulk data (the AT dissector off, so that every payload
  # shows as capdata), each endpoint's bytes joined in capture order: ATI
  # and ATH out on COM4:'s endpoint 0x02 and OK back on 0x83, the dial out
  # on COM2:'s 0x01 and CONNECT back on 0x81.
  tshark -r "$tmp/demo.pcap" --disable-protocol at -Y 'usb.transfer_type == 3 && usb.data_len > 0' \
    -T fields -e usb.endpoint_address -e usb.capdata 2>/dev/null | tr -d ':' >"$tmp/bulk"
  stream() { awk -F'\t' -v ep="$1" '$1 == ep { printf "%s", $2 }' "$tmp/bulk"; }
  [[ $(stream 0x02) == 4154490d4154480d ]] || fail "COM4: out is not \"ATI\\r\" then \"ATH\\r\""
  [[ $(stream 0x83) == *0d0a4f4b0d0a* ]] || fail "no OK back on COM4:"
  [[ $(stream 0x01) == 415444233737370d* ]] || fail "COM2: out does not begin with \"ATD#777\\r\""
  [[ $(stream 0x81) == *0d0a434f4e4e454354* ]] || fail "no CONNECT back on COM2:"
  [ $failures -eq 0 ] || { cat "$tmp/coding" "$tmp/bulk" >&2; }
}

case_bad_use() {
  # Each bad use: exactly one line on standard error, exit 2, no hang.
  mkdir -p "$tmp/empty"
  local env args expected
  while IFS='|' read -r env args expected; do
    # shellcheck disable=SC2086
    if [ -n "$env" ]; then
      env "$env" timeout 60 "${emulator[@]}" "$CEDEV" $args --state "$state" </dev/null >"$tmp/out" 2>"$tmp/err"
    else
      timeout 60 "${emulator[@]}" "$CEDEV" $args --state "$state" </dev/null >"$tmp/out" 2>"$tmp/err"
    fi
    rc=$?
    [ $rc -eq 2 ] || fail "cedev $args: exit $rc, expected 2"
    [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "cedev $args: one line on standard error expected"
    grep -qF -- "cedev: $expected" "$tmp/err" || fail "cedev $args: expected 'cedev: $expected'"
    [ $failures -eq 0 ] || { show; return; }
  done <<EOF
||no command given
|bogus|unknown command 'bogus'
|demo --frobnicate|unknown option '--frobnicate'
|demo --packet-size 100|--packet-size is 64 or 512, not '100'
|demo --bus fast|--bus is full, high, unpaced or auto, not 'fast'
|demo --dial-result MAYBE|--dial-result is CONNECT, BUSY, NO-CARRIER, NO-ANSWER, NO-DIALTONE or SILENT
|demo --trace-level high|--trace-level takes a number
|demo --pcap $tmp/no/such/dir/x.pcap|cannot write the capture file
|demo --state=|--state needs a folder
|term|term needs a port
|term modem|'modem' is not a port name
|term COM9:|no port COM9: on the device
|pty COM9:|no port COM9: on the device
|term COM4: --hold COM4:|COM4: is already open
|pty COM2: --hold COM2:|COM2: is already open
CEDEV_MODULE_PATH=$tmp/empty|demo|driver library hallicor.dll not found in $tmp/empty
CEDEV_MODULE_PATH=$tmp/empty|term COM4:|driver library hallicor.dll not found in $tmp/empty
EOF
}

case_lost_output() {
  # Output that cannot be written fails the run: exit 1, one line naming it.
  [ -w /dev/full ] || { echo "no /dev/full" >&2; exit 77; }
  timeout 60 "${emulator[@]}" "$CEDEV" demo --pcap /dev/full --state "$state" \
    </dev/null >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ $rc -eq 1 ] || fail "demo --pcap /dev/full: exit $rc, expected 1"
  has "$tmp/err" "cedev: cannot write the capture file '/dev/full': No space left on device"
  has "$tmp/out" "demo passed"
  timeout 60 "${emulator[@]}" "$CEDEV" demo --state "$state" </dev/null >/dev/full 2>"$tmp/err"
  rc=$?
  [ $rc -eq 1 ] || fail "demo > /dev/full: exit $rc, expected 1"
  [ "$(grep -c '^cedev: ' "$tmp/err")" -eq 1 ] || fail "demo > /dev/full: one cedev line expected"
  has "$tmp/err" "cedev: cannot write standard output"
  [ $failures -eq 0 ] || show
}

case_state() {
  # The device's HKCU lives in the state folder between runs: saved at the
  # end (a private folder, nothing but the hive in it), loaded at the next
  # start; the profile's keys are there on a fresh state. Without --state
  # the folder is cedev's under $XDG_STATE_HOME. A damaged hive stops the
  # start with one line naming the file.
  run demo --registry
  [ $rc -eq 0 ] || fail "fresh state: exit $rc"
  in_order "$tmp/out" "-- registry --" \
    "[HKEY_LOCAL_MACHINE\\ExtModems\\kavormodem_com2]" "\"Port\"=\"COM2:\"" \
    "\"DeviceType\"=dword:00000001" "\"Init\"=\"AT&FE0V1&C1&D2\"" "\"DialPrefix\"=\"ATDT\"" \
    "[HKEY_CURRENT_USER\\ControlPanel\\Dial\\Locations]"
  [ -f "$state/HKCU.hive" ] || fail "no hive saved in $state"
  [ "$(stat -c %a "$state")" = 700 ] || fail "$state is not mode 700"
  [ "$(ls -A "$state")" = HKCU.hive ] || fail "more than the hive in $state: $(ls -A "$state")"
  local saved
  saved=$(cksum <"$state/HKCU.hive")
  printf 'AT\n' >"$tmp/in"
  run term COM4:
  [ $rc -eq 0 ] || fail "second run: exit $rc"
  [ "$(cksum <"$state/HKCU.hive")" = "$saved" ] || fail "the hive changed though nothing wrote HKCU"

  mkdir -p "$tmp/xdg"
  env XDG_STATE_HOME="$tmp/xdg" timeout 60 "${emulator[@]}" "$CEDEV" term COM4: <"$tmp/in" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ $rc -eq 0 ] || fail "default state: exit $rc"
  [ -f "$tmp/xdg/cedev/HKCU.hive" ] || fail "no hive under \$XDG_STATE_HOME/cedev"

  head -c 20 "$state/HKCU.hive" >"$tmp/cut" && mv "$tmp/cut" "$state/HKCU.hive"
  run demo
  [ $rc -eq 1 ] || fail "damaged hive: exit $rc, expected 1"
  [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "damaged hive: one line on standard error expected"
  has "$tmp/err" "cedev: the hive $state/HKCU.hive is damaged: it is truncated"
  lacks "$tmp/out" "[1] open"
  [ "$(wc -c <"$state/HKCU.hive")" -eq 20 ] || fail "the damaged hive was overwritten"
  [ $failures -eq 0 ] || show
}

if ! declare -F "case_$case_name" >/dev/null; then
  echo "unknown case $case_name" >&2
  exit 2
fi
"case_$case_name"
if [ $failures -eq 0 ]; then
  echo "cedev_$case_name: passed"
  exit 0
fi
exit 1
