# The exchange across two hosts: node A on host a starts first and takes the sender
# role on the start frames of node B on host b, which counts 100000 frames with no
# error, none dropped, and prints its summary after the stop frame.
. /work/lib.sh
. /work/hosts.sh

case $HOST in
a)
  morvek > a.txt 2>&1 &
  a=$!
  wait_for a.txt "Ready to Receive" 1 30 || fail "node A not ready: $(cat a.txt)"
  tell_peer 5001 || fail "host b never listened"
  finish $a 200 || fail "node A exited $? or did not end: $(tail -c 600 a.txt)"
  grep -q "Sending 100000 Messages" a.txt || fail "A did not send: $(cat a.txt)"
  pass "A took the sender role"
  tr '\r' '\n' < a.txt | grep "^Sent " | sed 's/^/  /'
  net_counters
  ;;
b)
  hear_peer 5001 || fail "node A never said it was ready"
  morvek > b.txt 2>&1 &
  b=$!
  finish $b 150 || fail "node B exited $? or did not end: $(tail -c 600 b.txt | tr "\r" "\n")"
  net_counters
  summary=$(tr '\r' '\n' < b.txt | grep -o -E '^Received [0-9]+ Err: [0-9]+ ID:0x555 L:0x[0-9a-f]+ D:(0x[0-9a-f]{2} ?){8}' | tail -1)
  [ "$summary" = "Received 100000 Err: 0 ID:0x555 L:0x1 D:0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00" ] ||
    fail "summary after stop: '$summary'; $(tail -c 400 b.txt | tr '\r' '\n')"
  pass "summary: 100000 received, 0 errors, stop frame 0x555"
  grep -q -F "[Drop:0x0]" b.txt || fail "B dropped frames: $(grep -a Drop b.txt)"
  pass "nothing dropped"
  tr '\r' '\n' < b.txt | grep "^Received " | sed 's/^/  /'
  ;;
*) fail "HOST is '$HOST', not a or b" ;;
esac
