# Two morvek nodes on vcan0 run the whole exchange: the first one started takes the
# sender role on the second one's start frames; the second counts 100000 frames with
# no error, prints twenty rate lines and the summary after stop; both exit 0.
. /work/lib.sh

# vcan hands a frame to the backlog of the processor that sent it: a sender that moves
# between the guest's processors can have its frames overtake each other. A board's
# controller sends from one queue; so does a sender kept on one processor.
taskset 1 morvek > a.txt 2>&1 &
a=$!
wait_for a.txt "Ready to Receive" 1 20 || fail "node A not ready: $(cat a.txt)"
morvek > b.txt 2>&1 &
b=$!
finish $b 240 || fail "node B exited $? or did not end: $(tail -c 600 b.txt)"
finish $a 30 || fail "node A exited $? or did not end: $(tail -c 600 a.txt)"

grep -q "Sending 100000 Messages" a.txt || fail "A did not send: $(cat a.txt)"
pass "A took the sender role"
rates=$(grep -c "Received [ 0-9]*,( *[0-9]*/sec) Errors   0$" b.txt)
[ "$rates" -eq 20 ] || fail "B printed $rates error-free rate lines, not 20: $(grep Received b.txt)"
grep -q "Received 100000,(" b.txt || fail "no rate line at 100000"
pass "twenty rate lines, no error"
[ "$(summary_of b.txt)" = "$clean_summary" ] || fail "not the summary of a clean run: $(tail -c 400 b.txt | od -c)"
pass "summary: 100000 received, 0 errors, stop frame 0x555"
[ "$(drop_of b.txt)" -eq 0 ] || fail "B dropped frames: $(grep -a Drop b.txt)"
pass "nothing dropped"
# What the closing note reports: the listener's rates and the sender's.
grep -a "Received \|Sent " a.txt b.txt | tr -d '\r' | sed 's/^/  /'
