# vcan0 goes down and comes back, then is removed and made again, while a receive
# monitor runs: the monitor reports each change, shows the frames sent after it,
# and still ends normally on 0x555.
. /work/lib.sh

morvek -r > out.txt 2> err.txt &
monitor=$!
wait_for out.txt "Ready to Receive" 1 20 || fail "no ready line"
cansend vcan0 101#01
wait_for out.txt "ID:0x101 " 1 10 || fail "frame before the change not shown"

ip link set down vcan0
wait_for out.txt "ERROR: Status: 0x80 " 1 10 || fail "no status line for down: $(od -c out.txt | tail)"
pass "down reported"
ip link set up vcan0
wait_for out.txt "ERROR: Status: 0x100 " 1 10 || fail "no status line for up"
pass "up reported"
cansend vcan0 102#02
wait_for out.txt "ID:0x102 " 1 10 || fail "frame after down and up not shown"
pass "frames after down and up"

ip link del dev vcan0
wait_for out.txt "ERROR: Status: 0x80 " 2 10 || fail "no status line for the removal"
pass "removal reported"
ip link add dev vcan0 type vcan && ip link set up vcan0 || fail "cannot make vcan0 again"
wait_for out.txt "ERROR: Status: 0x100 " 2 10 || fail "no status line for the new vcan0"
pass "new interface reported"
cansend vcan0 103#03
wait_for out.txt "ID:0x103 " 1 10 || fail "frame on the new vcan0 not shown"
pass "frames on the new vcan0"

# A controller on an interface that is down opens, and its sends fail at once: the
# burst does not hang.
ip link set down vcan1
started=$(date +%s)
morvek -2s > burst.txt 2>&1 || fail "morvek -2s exited $?"
took=$(($(date +%s) - started))
ip link set up vcan1
grep -q "Error ont CANOpenHandle" burst.txt && fail "no open on a down interface: $(cat burst.txt)"
[ $took -le 10 ] || fail "the burst on a down interface took $took s"
pass "a burst on a down interface ends at once"

cansend vcan0 555#FF
finish $monitor 20 || fail "the monitor did not end normally"
pass "the monitor ended on 0x555"
[ ! -s err.txt ] || fail "stderr: $(cat err.txt)"
tr '\r' '\n' < out.txt | grep -v '^$' | sed 's/^/  /'
