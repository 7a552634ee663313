# Two senders, one on each host, share the bus: on a go frame each sends exchange data
# frames (host a's bytes 0..127, host b's 128..255), and a recorder on host a takes them
# all, none missing, host b's in their order, and shows how they interleave. First at 1
# Mbit/s, for the rate against 17,639 frames/s (which a guest under TCG may not reach
# even alone: not checked); then at 250 kbit/s, where a guest is faster than the bus, so
# the check that both together, from the first frame to the last, stay below one and a
# half times the capacity can fail: two senders that did not hear each other would send
# twice as much. (Measured, with the clocks set alike first: 82 to 110%, as each host
# still has up to 1 ms booked ahead when it hears the other.)
. /work/lib.sh
. /work/hosts.sh

# round NAME BITRATE FRAMES: one round; a's recorder's report in NAME.txt.
round() {
  local name=$1 frames=$3 r s
  set -- --bitrate "$2"
  case $HOST in
  a)
    bus_share "$@" record $((2 * frames)) > $name.txt 2>&1 &
    r=$!
    bus_share "$@" send 0 $frames > $name-s.txt 2>&1 &
    s=$!
    wait_for $name.txt ready 1 30 || fail "recorder not ready: $(cat $name.txt)"
    wait_for $name-s.txt ready 1 30 || fail "sender not ready: $(cat $name-s.txt)"
    hear_peer 5002 || fail "host b's sender never said it was ready"
    bus_share "$@" go || fail "cannot send the go frame"
    finish $s 120 || fail "sender exited $? or did not end: $(cat $name-s.txt)"
    finish $r 120 || fail "recorder exited $? or did not end: $(cat $name.txt)"
    echo "$name, $frames frames a sender, at $2 bit/s:"
    grep -v -x ready $name-s.txt $name.txt | sed 's/^[^:]*:/  /'
    grep -q -x "frames: A $frames B $frames, missing: A 0 B 0, extra: A 0 B 0" $name.txt ||
      fail "recorded: $(grep "^frames:" $name.txt)"
    pass "each sender's $frames frames, none missing or extra"
    # Across the network one queue keeps the order; frames looped back on host a may
    # not keep it (reported above).
    grep -q -x "out of order: A [0-9]* B 0" $name.txt || fail "host b's frames: $(grep "^out of order" $name.txt)"
    pass "host b's frames in their order"
    ;;
  b)
    bus_share "$@" send 128 $frames > $name-s.txt 2>&1 &
    s=$!
    wait_for $name-s.txt ready 1 30 || fail "sender not ready: $(cat $name-s.txt)"
    tell_peer 5002 || fail "host a never listened"
    finish $s 240 || fail "sender exited $? or did not end: $(cat $name-s.txt)"
    echo "$name: $(grep sent $name-s.txt)"
    grep -q -x "sent $frames in [0-9]* ms" $name-s.txt || fail "sender: $(cat $name-s.txt)"
    pass "host b's sender sent $frames frames"
    ;;
  *) fail "HOST is '$HOST', not a or b" ;;
  esac
}

# The two wall clocks made one first, as chrony or linuxptp keep a LAN's: each node
# books the other host's frames at the time their stamps give.
case $HOST in
a)
  clock_sync serve 5004 > clock.txt 2>&1 &
  wait_for clock.txt ready 1 30 || fail "clock server not ready: $(cat clock.txt)"
  tell_peer 5005 || fail "host b never asked for the time"
  ;;
b)
  hear_peer 5005 || fail "host a never served the time"
  clock_sync set "$PEER" 5004 || fail "cannot set the clock to host a's"
  ;;
esac

round full 1000000 20000
round slow 250000 5000
[ "$HOST" = a ] || exit 0
rate=$(sed -n 's/^all: .* s: \([0-9]*\) frames\/s.*/\1/p' slow.txt)
[ -n "$rate" ] && [ "$rate" -le $((4410 * 3 / 2)) ] || fail "at 250 kbit/s both senders together: ${rate:-no} frames/s"
pass "at 250 kbit/s both senders together below one and a half times the capacity"
