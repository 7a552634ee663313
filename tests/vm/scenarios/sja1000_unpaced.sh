# The exchange unpaced on the emulated SJA1000 controllers (configured beforehand).
# The emulated controller sends the moment it is asked; a token bucket in front of the
# sender's one stands for the wire, at the 17,639 one-byte frames a second of a 1 Mbit/s
# bus with its queue of ten frames. The sender waits whenever that queue is full and
# loses nothing to it. The receiving controller may still overrun when the guest falls
# behind, and a run that lost frames shows them in Drop (a lost stop frame included:
# the listener then gets one from cansend).
. /work/lib.sh
for i in can0 can1; do
  canip link set $i type can bitrate 1000000 && canip link set $i up || fail "cannot configure $i"
done
/usr/bin/tc qdisc replace dev can0 root tbf rate 2258kbit burst 160 limit 160 || fail "no token bucket"
queue=$(/usr/bin/tc -s qdisc show dev can0 | sed -n 's/.*dropped \([0-9]*\).*/\1/p')
sent=$(cat /sys/class/net/can0/statistics/tx_packets)

start_pair
end_exchange can0
[ ! -s a.err ] && [ ! -s b.err ] || fail "stderr: $(cat a.err b.err)"

sent=$(($(cat /sys/class/net/can0/statistics/tx_packets) - sent - stop_lost))
[ $sent -eq 100003 ] || fail "can0 sent $sent frames, not 100000 and the three of the exchange"
[ "$(cat /sys/class/net/can0/statistics/tx_errors)" -eq 0 ] || fail "can0 counted failed transmissions"
waits=$(($(/usr/bin/tc -s qdisc show dev can0 | sed -n 's/.*dropped \([0-9]*\).*/\1/p') - queue))
# A guest slower than the wire never fills the queue; sja1000_test fills it for sure.
pass "every frame sent, none failed; the sender waited for room $waits times"

summary=$(summary_of b.txt)
[ -n "$summary" ] || fail "no summary after stop: $(tail -c 600 b.txt | od -c)"
received=$(echo "$summary" | cut -d' ' -f2)
drop=$(drop_of b.txt)
echo "  counted $received, Drop $drop, overruns $(cat /sys/class/net/can1/statistics/rx_over_errors)"
[ $((received + drop)) -le $((100000 + stop_lost)) ] || fail "counted and dropped make more than were sent"
[ "$received" -eq 100000 ] || [ "$drop" -gt 0 ] || fail "$((100000 - received)) frames lost and Drop says 0"
pass "what was lost shows in Drop"
