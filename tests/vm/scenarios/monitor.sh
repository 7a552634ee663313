# morvek -r against cansend: byte-exact monitor lines for standard and extended
# frames of every length, the status line of an error frame, and an extended 0x555
# that ends it.
. /work/lib.sh

morvek -r > out.txt 2> err.txt &
monitor=$!
wait_for out.txt "Ready to Receive" 1 20 || fail "no ready line"
lines=0
send() {  # frame as cansend takes it; waits until the monitor has shown it
  cansend vcan0 "$1" || fail "cansend $1"
  lines=$((lines + 1))
  wait_for out.txt "$2" "$3" 10 || fail "nothing shown for $1"
}
n=0
for frame in 100# 101#11 102#1122 103#112233 104#11223344 105#1122334455 \
             106#112233445566 107#11223344556677 108#1122334455667788 \
             7FF#0102030405060708 000#FF 01ABCDE0#AABB 1FFFFFFF#01; do
  n=$((n + 1))
  send "$frame" "Messages:" $n
done
# A protocol error (bit error) that leaves the controller state as it is.
cansend vcan0 20000008#0000020000000000 || fail "cansend of an error frame"
wait_for out.txt "ERROR: Status" 1 10 || fail "no status line for the error frame"
cansend vcan0 00000555#FF
finish $monitor 20 || fail "the monitor did not end on an extended 0x555"

{
  printf 'Morvek: CAN Test Application \nReady to Receive....\n\r'
  line() { printf '\n\rMessages: 0 ID:0x%s L:0x%s D:0x%s 0x%s 0x%s 0x%s 0x%s 0x%s 0x%s 0x%s' "$@"; }
  line 100 0 00 00 00 00 00 00 00 00
  line 101 1 11 00 00 00 00 00 00 00
  line 102 2 11 22 00 00 00 00 00 00
  line 103 3 11 22 33 00 00 00 00 00
  line 104 4 11 22 33 44 00 00 00 00
  line 105 5 11 22 33 44 55 00 00 00
  line 106 6 11 22 33 44 55 66 00 00
  line 107 7 11 22 33 44 55 66 77 00
  line 108 8 11 22 33 44 55 66 77 88
  line 7ff 8 01 02 03 04 05 06 07 08
  line 0 1 ff 00 00 00 00 00 00 00
  line 1abcde0 2 aa bb 00 00 00 00 00 00
  line 1fffffff 1 01 00 00 00 00 00 00 00
  printf '\n\rERROR: Status: 0x80002 ErrCnt 0x1, LastControllesStatus 0x0\n\r'
  line 555 1 ff 00 00 00 00 00 00 00
} > expected.txt
same out.txt expected.txt "monitor lines, byte for byte"
[ ! -s err.txt ] || fail "stderr: $(cat err.txt)"
