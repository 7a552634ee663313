# The commands that README.md and the man page show for a board and for vcan, taken
# from the documents themselves (examples.awk) and run as they stand on the two
# emulated SJA1000 controllers: can0 is CAN1:, can1 the other node of the bus.
. /work/lib.sh
unset CANSDK_CAN1 CANSDK_CAN2  # the board's defaults: can0 and can1
# The emulated bus delivers at once; paced, the receiving FIFO keeps up.
export CANSDK_PACING=always

# What the commands expect of a board's shell: sudo, modprobe, iproute2's ip.
cat > helpers.sh <<'HELPERS'
sudo() { "$@"; }
ip() { /usr/bin/ip "$@"; }
modprobe() { grep -q "^$1 " /proc/modules || insmod "/lib/modules/$1.ko"; }
HELPERS
mkdir -p build && ln -sf /usr/bin/morvek build/morvek

# example NAME: the block NAME as a script that sources the helpers first.
example() {
  { cat helpers.sh; awk -v want="$1" -f examples.awk README.md morvek.1; } > "$1.sh"
  [ "$(wc -l < "$1.sh")" -gt "$(wc -l < helpers.sh)" ] || fail "no example $1 in the documents"
  echo "--- example $1:"; tail -n +4 "$1.sh"
}

i=0
while [ $i -lt 256 ]; do printf '222#%02X\n' $i; i=$((i + 1)); done > expected.txt

# Frames the controller could not keep, as its statistics count them.
overruns() {
  cat /sys/class/net/"$1"/statistics/rx_over_errors /sys/class/net/"$1"/statistics/rx_fifo_errors |
    awk '{ n += $1 } END { print n + 0 }'
}

# burst NAME INTERFACE RECEIVER SENDER [SETUP]: RECEIVER (a script that runs candump
# on INTERFACE) gets the 256 frames of the send burst that SENDER sends; SETUP runs
# before each attempt. The emulated
# bus delivers at once and the receiving FIFO sometimes overruns: an attempt whose
# loss the controller reported is made again, up to three times; a loss without an
# overrun fails at once.
burst() {
  local name=$1 interface=$2 receiver=$3 sender=$4 setup=${5:-true} attempt before
  for attempt in 1 2 3; do
    $setup
    before=$(overruns "$interface")
    sh "$receiver" > "$name.log" 2>&1 &
    local listener=$!
    sleep 0.5
    sh "$sender" > "$name.out" 2>&1 || fail "$name: $sender: $(cat "$name.out")"
    finish $listener 20
    grep -o ' 222 .*\| 222#..' "$name.log" | sed -E 's/ 222 +\[1\] +/222#/; s/^ //' > "$name.frames"
    if cmp -s "$name.frames" expected.txt; then
      pass "$name: 256 frames 222#00..FF reached $interface"
      return 0
    fi
    [ "$(overruns "$interface")" -gt "$before" ] || same "$name.frames" expected.txt "$name: frames on $interface"
    echo "$name: attempt $attempt: $(wc -l < "$name.frames") frames; $interface overran"
  done
  fail "$name: $interface overran in every attempt"
}

canip link set can1 type can bitrate 1000000 && canip link set can1 up || fail "can1 up"

# The board: bit rate and up by hand, then morvek -s on CAN1: without any setting.
example board
echo 'candump -L -n 256 -T 10000 can1' > on-can1.sh
burst board can1 on-can1.sh board.sh "canip link set can0 down"
canip -details link show can0 | grep -q "bitrate 1000000" || fail "board example: can0 not at 1 Mbit/s"

# can-utils: candump sees the 256 frames of the other node; cansend ends a monitor.
example can-utils
{ cat helpers.sh; sed -n 4p can-utils.sh; } > dump.sh
{ cat helpers.sh; sed -n 5p can-utils.sh; } > send.sh
echo 'morvek -2s' > from-can1.sh
burst can-utils can0 dump.sh from-can1.sh
CANSDK_CAN1=socketcan:can1 morvek -r > monitor.out &
monitor=$!
wait_for monitor.out "Ready to Receive" 1 20 || fail "can-utils example: monitor did not start"
sh send.sh || fail "can-utils example: cansend"
finish $monitor 20 || fail "can-utils example: cansend did not end the monitor"
grep -q "ID:0x555" monitor.out || fail "can-utils example: monitor did not print 0x555"
pass "can-utils example: cansend can0 555#FF ended the monitor"

# The man page: bit rate by hand, candump on can0 itself sees morvek -s.
canip link set can0 down
example man-can0
sh man-can0.sh > man-can0.out 2>&1 || fail "man-can0 example: $(tail -3 man-can0.out)"
[ "$(grep -c ' 222 ' man-can0.out)" -eq 256 ] || fail "man-can0 example: candump got $(grep -c ' 222 ' man-can0.out) frames"
pass "man-can0 example: candump -n 256 can0 saw the burst"

# vcan: the desk's setup from nothing (the VM's own vcan0 goes first), then the monitor.
canip link del vcan0
example vcan
sh vcan.sh > vcan.out 2>&1 &
vcan=$!
wait_for vcan.out "Ready to Receive" 1 20 || fail "vcan example: $(cat vcan.out)"
cansend vcan0 123#01 && cansend vcan0 555#02
finish $vcan 20 || fail "vcan example: the monitor did not end on 0x555"
grep -q "ID:0x123 L:0x1 D:0x01" vcan.out && grep -q "ID:0x555 L:0x1 D:0x02" vcan.out ||
  fail "vcan example: frames not shown: $(tr '\r' '\n' < vcan.out | tail -3)"
pass "vcan example: the monitor on vcan0 showed the frames"
