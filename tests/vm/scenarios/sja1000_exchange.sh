# The exchange on two emulated SJA1000 controllers left as a board boots them (down,
# no bit timing), paced in software because the emulated bus delivers at once: each
# node sets 1 Mbit/s itself, the listener counts 100000 frames without an error, both
# consoles hold nothing but the program's own text, and both controllers end up at
# 1 Mbit/s and up. When the guest falls behind, the emulated controller overruns and
# says so (about one run in three here): that attempt must show its losses in Drop,
# and another one is made, five at most, each from controllers taken down again. A
# host too slow for any clean attempt (two processors for the two of the guest) still
# passes when every attempt reported its losses: the emulator's fault, not the driver's.
. /work/lib.sh
export CANSDK_PACING=always


attempt=1
clean=yes
while :; do
  overruns=$(cat /sys/class/net/can1/statistics/rx_over_errors)
  queue=$(/usr/bin/tc -s qdisc show dev can0 | sed -n 's/.*dropped \([0-9]*\).*/\1/p')
  exchange_pair
  pass "both nodes exit 0"
  for node in a b; do
    [ ! -s $node.err ] || fail "node $node wrote on stderr: $(cat $node.err)"
    only_program_text $node.txt
  done
  pass "both consoles hold the program's text only"
  summary=$(summary_of b.txt)
  [ -n "$summary" ] || fail "no summary after stop: $(tail -c 600 b.txt | od -c)"
  received=$(echo "$summary" | cut -d' ' -f2)
  overran=$(($(cat /sys/class/net/can1/statistics/rx_over_errors) - overruns))
  [ $overran -gt 0 ] || break
  echo "attempt $attempt: the emulated controller overran $overran times; counted $received, Drop $(drop_of b.txt)"
  [ "$(drop_of b.txt)" -gt 0 ] || fail "frames were lost and Drop says 0"
  pass "the losses show in Drop"
  if [ $attempt -eq 5 ]; then
    echo "note: the emulated controller overran in every attempt; each reported its losses"
    clean=no
    break
  fi
  attempt=$((attempt + 1))
  canip link set can0 down && canip link set can1 down || fail "cannot take the controllers down"
done

if [ "$clean" = yes ]; then
  printf '\n\rReceived 100000 Err: 0 ID:0x555 L:0x1 D:0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00' > summary.txt
  grep -q -F "$(cat summary.txt)" b.txt || fail "not the summary of a clean run: $summary"
  pass "summary: 100000 received, 0 errors, stop frame 0x555 (attempt $attempt)"
fi
grep -q "Sending 100000 Messages" a.txt || fail "A did not send"
for i in can0 can1; do
  link=$(canip -details link show $i)
  echo "$link" | grep -q "bitrate 1000000 " && echo "$link" | grep -q "state UP" || fail "$i: $link"
done
pass "can0 and can1 at 1 Mbit/s and up"
waits=$(($(/usr/bin/tc -s qdisc show dev can0 | sed -n 's/.*dropped \([0-9]*\).*/\1/p') - queue))
echo "  the sender found its transmit queue full $waits times"
grep -a "Received \|Sent " a.txt b.txt | tr -d '\r' | tail -4 | sed 's/^/  /'
