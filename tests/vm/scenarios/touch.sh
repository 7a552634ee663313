# A touch screen as a board has one: uinput makes a keyboard and then a touch panel
# (tests/vm/uinput_panel.cpp). Without TOUCH_DEVICE the program finds the panel on its
# own, a touch on it ends an armed exchange with the summary, and the panel going away
# in the middle of a run costs no processor time and no crash.
. /work/lib.sh
unset TOUCH_DEVICE
insmod /lib/modules/evdev.ko && insmod /lib/modules/uinput.ko || fail "evdev and uinput"
mkfifo panel.in
uinput_panel < panel.in > panel.out 2>&1 &
exec 3> panel.in
wait_for panel.out ready 1 20 || fail "no uinput devices: $(cat panel.out)"
for d in /sys/class/input/event*; do
  echo "  $(basename "$d"): $(cat "$d"/device/name)"
done

# CPU ticks (user + system) the process has used.
ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }

# A touch-down on the panel ends the exchange of a node alone.
morvek > a.txt 2> a.err &
a=$!
wait_for a.txt "Ready to Receive" 1 20 || fail "not ready: $(cat a.txt a.err)"
sleep 3  # the watcher settles, then waits for a touch
echo touch >&3
wait_for panel.out touched 1 10 || fail "the panel did not touch"
finish $a 30 || fail "a touch did not end the exchange: $(tail -c 300 a.txt)"
[ ! -s a.err ] || fail "stderr: $(cat a.err)"
grep -q "Received 0 Err: 0 " a.txt || fail "no summary after the touch: $(tail -c 300 a.txt)"
pass "the program found the panel itself and a touch ended the exchange with its summary"

# The panel goes away under a running node.
morvek > b.txt 2> b.err &
b=$!
wait_for b.txt "Ready to Receive" 1 20 || fail "not ready: $(cat b.txt b.err)"
echo close >&3
wait_for panel.out closed 1 10 || fail "the panel did not close"
sleep 0.5
before=$(ticks $b)
sleep 2
used=$(( $(ticks $b) - before ))
kill -0 $b 2>/dev/null || fail "the program ended when the panel went away: $(tail -c 300 b.txt)"
[ $used -le 10 ] || fail "the program used $used ticks in 2 s without its panel"
pass "the panel went away: $used ticks in 2 s, still running"
# (A background job of this shell ignores SIGINT, so it is ended with SIGTERM.)
kill -TERM $b
wait $b
status=$?
[ $status -eq 143 ] || fail "ended with status $status, not by the SIGTERM"
[ ! -s b.err ] || fail "stderr: $(cat b.err)"
pass "it ran on until it was ended"
exec 3>&-
