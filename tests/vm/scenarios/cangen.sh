# cangen sends 100000 frames 0x222 as fast as vcan takes them at a listening morvek,
# then cansend a stop frame: every frame is either counted or reported as dropped,
# each sequence error stands for lost frames, and a run without drops has no error.
. /work/lib.sh

morvek > out.txt 2>&1 &
node=$!
wait_for out.txt "Ready to Receive" 1 20 || fail "not ready: $(cat out.txt)"
cangen vcan0 -I 222 -L 1 -D i -n 100000 -g 0 -p 10 || fail "cangen exited $?"
# Let the listener work off its queue, so that the stop frame is not lost with the rest.
sleep 3
cansend vcan0 555#FF
finish $node 120 || fail "morvek exited $? or did not end: $(tail -c 600 out.txt)"

summary=$(tr '\r' '\n' < out.txt | grep "^Received [0-9]* Err: [0-9]* ID:0x555 " | tail -1)
[ -n "$summary" ] || fail "no summary after stop: $(tail -c 600 out.txt | od -c)"
received=$(echo "$summary" | cut -d' ' -f2)
errors=$(echo "$summary" | cut -d' ' -f4)
drop=$(tr '\r' '\n' < out.txt | sed -n 's/.*\[Drop:0x\([0-9a-f]*\)\].*/\1/p' | tail -1)
[ -n "$drop" ] || fail "no counters line"
drop=$((0x$drop))
echo "counted $received, dropped $drop, sequence errors $errors"
[ $((received + drop)) -eq 100000 ] || fail "counted + dropped = $((received + drop)), not 100000"
pass "counted + dropped = 100000"
[ "$errors" -le "$drop" ] || fail "$errors sequence errors but only $drop frames dropped"
[ "$drop" -gt 0 ] || [ "$errors" -eq 0 ] || fail "no drop, yet $errors errors"
pass "sequence errors ($errors) within the drops ($drop)"
