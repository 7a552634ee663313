# Helpers the scenarios source (busybox sh in the VM). A scenario prints what it
# checked and exits non-zero on the first check that fails.
export CANSDK_CAN1=socketcan:vcan0 CANSDK_CAN2=socketcan:vcan1
# The bounds below are for an x86 guest; an emulated ARM one gets a multiple of them.
time_factor=${VM_TIME_FACTOR:-1}

fail() {
  echo "FAIL: $*"
  # What the kernel knew of the controllers then: their counters, interrupts and messages.
  for i in can0 can1; do
    /usr/bin/ip -details -statistics link show $i 2>/dev/null
  done
  grep -iE 'sja|can|kvaser' /proc/interrupts 2>/dev/null
  dmesg 2>/dev/null | grep -iE 'can[01]|sja1000|kvaser|nobody cared|disabling irq' | tail -20
  exit 1
}

pass() { echo "ok: $*"; }

# wait_for FILE TEXT [COUNT] [SECONDS]: until FILE has COUNT lines holding TEXT.
wait_for() {
  local file=$1 text=$2 count=${3:-1} tenths=$((${4:-20} * 10 * time_factor)) found
  # A file the background job has not created yet holds nothing: grep then prints no count.
  while found=$(grep -c -F -- "$text" "$file" 2>/dev/null); [ "${found:-0}" -lt "$count" ]; do
    tenths=$((tenths - 1))
    [ $tenths -gt 0 ] || return 1
    sleep 0.1
  done
}

# same FILE EXPECTED-FILE WHAT: byte for byte, or both shown as characters.
same() {
  if cmp -s "$1" "$2"; then
    pass "$3"
  else
    echo "--- expected"; od -c "$2"
    echo "--- got"; od -c "$1"
    fail "$3"
  fi
}

# The exit code of the background job PID, bounded: 1 after SECONDS.
finish() {
  local pid=$1 tenths=$((${2:-30} * 10 * time_factor))
  while kill -0 "$pid" 2>/dev/null; do
    tenths=$((tenths - 1))
    if [ $tenths -le 0 ]; then
      kill "$pid"
      return 1
    fi
    sleep 0.1
  done
  wait "$pid"
}


# start_pair: the exchange on the two controllers, node A on can0 (a.txt, a.err),
# node B on can1 once A is ready (b.txt, b.err).
start_pair() {
  CANSDK_CAN1=socketcan:can0 morvek > a.txt 2> a.err &
  a=$!
  wait_for a.txt "Ready to Receive" 1 30 || fail "node A not ready: $(cat a.txt a.err)"
  CANSDK_CAN1=socketcan:can1 morvek > b.txt 2> b.err &
  b=$!
}

# end_pair [SECONDS]: both nodes must end with 0, A within SECONDS (30) of B.
end_pair() {
  finish $b 240 || fail "node B exited $? or did not end: $(tail -c 600 b.txt)"
  finish $a "${1:-30}" || fail "node A exited $? or did not end: $(tail -c 600 a.txt)"
}

exchange_pair() {
  start_pair
  end_pair
}

# end_exchange IFACE: both nodes end, the sender (A) first; the listener (B) prints its
# counters some 3 s after the stop frame, as its sender ends some 6 s after sending it.
# A listener whose stop frame was lost would wait its 100 rounds of 5 s: it gets one
# from cansend on IFACE instead (stop_lost=1), and the lost one is then one frame more
# in Drop.
end_exchange() {
  stop_lost=0
  finish $a 240 || fail "node A exited $? or did not end: $(tail -c 600 a.txt)"
  if ! wait_for b.txt "No Message after Wait" 1 20; then
    stop_lost=1
    echo "the stop frame was lost: B still listened 20 s after A ended; one more by hand"
    cansend "$1" 555#FF
  fi
  finish $b 30 || fail "node B exited $? or did not end: $(tail -c 600 b.txt)"
}

# busybox's sh runs its own applets first, and its ip knows no CAN links.
canip() { /usr/bin/ip "$@"; }

# only_program_text FILE: every line of a node's console is a text of the program (its
# line breaks "\n\r" taken as one); prints the first other line and fails otherwise.
only_program_text() {
  # Progress markers and the summaries have no line end: what comes next shares their line.
  tr '\r' '\n' < "$1" | sed -E 's/(\*[0-9]+\*|Received: [0-9]+|D:(0x[0-9a-f]{2} ){7}0x[0-9a-f]{2})/\1\n/g' |
    grep -v '^$' | grep -v -E \
    -e '^Morvek: CAN Test Application $' -e '^Missing argument test with Default$' \
    -e '^ MORVEK.EXE -{34}$' -e '^Command line usage:$' -e '^ -2 : CanIndex CAN2:$' \
    -e '^ -e : Use Extended Frames$' -e '^ -s : For send CAN message$' -e '^ -r : For receive CAN message$' \
    -e '^ -b : For receive/transmit message$' -e '^ -xb: For x= \(r or b\) buffered    $' -e '^-{46}$' \
    -e '^Ready to Receive\.\.\.\.$' -e '^Sending [0-9]+ Messages$' \
    -e '^Sent +[0-9]+ \([0-9]+/sec\) Last Received ID 0x *[0-9a-f]+$' \
    -e '^Received +[0-9]+,\( *[0-9]+/sec\) Errors +[0-9]+$' \
    -e '^ERROR: Status: 0x[0-9a-f]+ ErrCnt 0x[0-9a-f]+, LastControllesStatus 0x[0-9a-f]+$' \
    -e '^No Data: ' -e '^\*[0-9]+\*$' -e '^Received: [0-9]+$' \
    -e '^Received [0-9]+ Err: [0-9]+ ID:0x[0-9a-f]+ L:0x[0-9a-f]+ D:(0x[0-9a-f]{2} ?){8}$' \
    -e '^Terminated without Stop Received [0-9]+ Err: [0-9]+$' -e '^Last ID:0x' \
    -e '^No Message after Wait\.\[Glob:0x[0-9a-f]+\]\[Rx:0x[0-9a-f]+\]\[Del:0x[0-9a-f]+\]\[Drop:0x[0-9a-f]+\]$' \
    > other.txt
  [ ! -s other.txt ] || fail "$1 holds text that is not the program's: $(head -3 other.txt)"
}

# The listener's summary after stop, exactly as printed (without its leading "\n\r";
# a deferred line may follow it on its line), and that of a run that lost nothing.
summary_of() {
  tr '\r' '\n' < "$1" | grep -o -E '^Received [0-9]+ Err: [0-9]+ ID:0x[0-9a-f]+ L:0x[0-9a-f]+ D:(0x[0-9a-f]{2} ){7}0x[0-9a-f]{2}' | tail -1
}
clean_summary='Received 100000 Err: 0 ID:0x555 L:0x1 D:0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00'
drop_of() { printf '%d' "0x$(tr '\r' '\n' < "$1" | sed -n 's/.*\[Drop:0x\([0-9a-f]*\)\].*/\1/p' | tail -1)"; }
