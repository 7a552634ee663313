# The exchange on two emulated SJA1000 controllers left as a board boots them (down,
# no bit timing), paced in software because the emulated bus delivers at once: each
# node sets 1 Mbit/s itself, the listener counts 100000 frames without an error and
# Drop 0, the sender loses nothing, both consoles hold nothing but the program's own
# text, and both controllers end up at 1 Mbit/s and up. When the guest falls behind,
# frames are lost (about one run in three here: the controller overruns, or the kernel
# drops them): that attempt must show its losses in Drop, each frame of them unless
# the controller overran, and another one is made, each from controllers taken down
# again: five at most, and none begun after 40 s, so that a slow host (two processors
# for the two of the guest) does not spend minutes here. Such a host still passes when
# every attempt reported its losses: the emulator's fault, not the driver's.
. /work/lib.sh
export CANSDK_PACING=always

# Overruns of the listener's controller: each counts once however many frames it cost,
# so only a run without one has Drop exact.
overruns() {
  cat /sys/class/net/can1/statistics/rx_over_errors /sys/class/net/can1/statistics/rx_fifo_errors |
    awk '{ n += $1 } END { print n + 0 }'
}

attempt=1
clean=no
first_start=$(date +%s)
while :; do
  overran=$(overruns)
  dropped=$(cat /sys/class/net/can1/statistics/rx_dropped)
  queue=$(/usr/bin/tc -s qdisc show dev can0 | sed -n 's/.*dropped \([0-9]*\).*/\1/p')
  start_pair
  end_exchange can0
  pass "both nodes exit 0"
  for node in a b; do
    [ ! -s $node.err ] || fail "node $node wrote on stderr: $(cat $node.err)"
    only_program_text $node.txt
  done
  pass "both consoles hold the program's text only"
  summary=$(summary_of b.txt)
  [ -n "$summary" ] || fail "no summary after stop: $(tail -c 600 b.txt | od -c)"
  grep -q "No Message after Wait" b.txt || fail "B printed no counters"
  received=$(echo "$summary" | cut -d' ' -f2)
  errors=$(echo "$summary" | cut -d' ' -f4)
  drop=$(drop_of b.txt)
  overran=$(($(overruns) - overran))
  dropped=$(($(cat /sys/class/net/can1/statistics/rx_dropped) - dropped))
  if [ "$summary" = "$clean_summary" ] && [ "$drop" -eq 0 ] && [ $stop_lost -eq 0 ]; then
    clean=yes
    break
  fi
  echo "attempt $attempt: counted $received, $errors sequence errors, Drop $drop; can1 overran $overran times, the kernel dropped $dropped"
  [ "$drop" -gt 0 ] || fail "frames were lost and Drop says 0: $summary"
  sent=$((100000 + stop_lost))
  if [ "$overran" -eq 0 ]; then
    [ $((received + drop)) -eq $sent ] || fail "counted $received + Drop $drop = $((received + drop)), not $sent"
    pass "every lost frame is in Drop: $received + $drop = $sent"
  else
    [ $((received + drop)) -le $sent ] || fail "counted $received + Drop $drop = $((received + drop)), more than were sent"
    pass "the losses show in Drop (an overrun counts once)"
  fi
  if [ $attempt -eq 5 ] || [ $(($(date +%s) - first_start)) -ge 40 ]; then
    echo "note: every attempt ($attempt) lost frames in the emulation; each reported its losses"
    break
  fi
  attempt=$((attempt + 1))
  canip link set can0 down && canip link set can1 down || fail "cannot take the controllers down"
done

[ "$clean" = no ] || pass "summary: 100000 received, 0 errors, stop frame 0x555, Drop 0 (attempt $attempt)"
grep -q "Sending 100000 Messages" a.txt || fail "A did not send"
[ "$(drop_of a.txt)" -eq 0 ] || fail "the sender counted $(drop_of a.txt) frames lost"
pass "the sender lost nothing"
for i in can0 can1; do
  link=$(canip -details link show $i)
  echo "$link" | grep -q "bitrate 1000000 " && echo "$link" | grep -q "state UP" || fail "$i: $link"
done
pass "can0 and can1 at 1 Mbit/s and up"
waits=$(($(/usr/bin/tc -s qdisc show dev can0 | sed -n 's/.*dropped \([0-9]*\).*/\1/p') - queue))
echo "  the sender found its transmit queue full $waits times"
grep -a "Received \|Sent " a.txt b.txt | tr -d '\r' | tail -4 | sed 's/^/  /'
