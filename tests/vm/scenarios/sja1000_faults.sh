# Faults the emulated SJA1000 controllers can show, each while the program runs: its
# own interface taken down and up under a receive monitor, the listener's interface
# (the sender's peer) taken down mid-run, and the sender's own interface taken down
# mid-run, so that its frames are sent while down. Nothing crashes or spins, the
# status lines say what happened, and every node ends normally. The emulation has no
# bus errors: no error counters move, no bus-off, no restart.
. /work/lib.sh
export CANSDK_PACING=always KERNEL_TIME_SCALE=20
for i in can0 can1; do
  canip link set $i type can bitrate 1000000 && canip link set $i up || fail "cannot configure $i"
done

# --- the monitor's own interface
CANSDK_CAN1=socketcan:can0 morvek -r > m.txt 2> m.err &
monitor=$!
wait_for m.txt "Ready to Receive" 1 30 || fail "no ready line"
cansend can1 101#01
wait_for m.txt "ID:0x101 " 1 10 || fail "frame before the change not shown"
canip link set can0 down
wait_for m.txt "ERROR: Status: 0x80 " 1 10 || fail "no status line for down: $(tail -c 300 m.txt)"
canip link set can0 up
wait_for m.txt "ERROR: Status: 0x100 " 1 10 || fail "no status line for up"
cansend can1 102#02
wait_for m.txt "ID:0x102 " 1 10 || fail "frame after down and up not shown"
cansend can1 555#FF
finish $monitor 20 || fail "the monitor did not end normally"
[ ! -s m.err ] || fail "stderr: $(cat m.err)"
pass "monitor: down and up reported, frames before and after shown, ended on 0x555"

# exchange DOWN-IFACE: the exchange, with DOWN-IFACE down for a second once the
# sender has sent 20000 frames. The sender's count, not the listener's: a slow guest
# overruns the emulated controller's receive FIFO, and under many it has been seen to take
# no frame again, which the listener's count would wait for in vain.
exchange() {
  start_pair
  wait_for a.txt "Sent  20000 (" 1 120 ||
    fail "the exchange did not get going: sender $(tail -c 300 a.txt), listener $(tail -c 300 b.txt)"
  canip link set "$1" down
  sleep 1
  canip link set "$1" up
  end_pair 60
  [ ! -s a.err ] && [ ! -s b.err ] || fail "stderr: $(cat a.err b.err)"
  only_program_text a.txt
  only_program_text b.txt
}

# --- the listener's interface, the sender's peer: the sender does not notice. Taken
# down and up under load, the emulated controller sometimes takes no frame again (each
# one an overrun): then the listener ends without the stop frame, as it should.
exchange can1
tr '\r' '\n' < b.txt | sed -n '/ERROR: Status: 0x[0-9a-f]*8[0-9a-f] ErrCnt .*LastControllesStatus 0x4$/,$p' > after-down.txt
[ -s after-down.txt ] || fail "listener: no status line for down: $(tr '\r' '\n' < b.txt | grep ERROR)"
grep -q "LastControllesStatus 0x0$" after-down.txt || fail "listener: no status line for up: $(cat after-down.txt)"
summary=$(summary_of b.txt)
[ -n "$summary" ] || summary=$(tr '\r' '\n' < b.txt | grep "^Terminated without Stop")
received=$(echo "$summary" | sed 's/.*Received \([0-9]*\) Err: \([0-9]*\).*/\1/')
errors=$(echo "$summary" | sed 's/.*Received \([0-9]*\) Err: \([0-9]*\).*/\2/')
[ -n "$received" ] && [ "$received" -lt 100000 ] && [ "$errors" -ge 1 ] || fail "listener: $summary"
pass "peer down: the listener reported down and up and ended with $received frames, $errors sequence errors"

# --- the sender's own interface: its frames fail while it is down, and it goes on
exchange can0
# (Its last deferred lines may not make it out: the time scale shortens its end pauses.)
grep -q "No Message after Wait" a.txt || fail "the sender did not end with its counters: $(tr '\r' '\n' < a.txt | tail -3)"
summary=$(summary_of b.txt)
[ -n "$summary" ] || summary=$(tr '\r' '\n' < b.txt | grep "^Terminated without Stop")
received=$(echo "$summary" | sed 's/.*Received \([0-9]*\) .*/\1/')
[ -n "$received" ] && [ "$received" -lt 100000 ] || fail "listener: $summary"
pass "own interface down: the sender went on and ended; the listener ended with $received frames"
