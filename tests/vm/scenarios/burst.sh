# morvek -s, -es and -2s: candump sees the 256 frames 0x222 carrying 00..FF, in
# order, in the chosen format, on the chosen controller's interface only.
. /work/lib.sh

expect_burst() {  # id as candump logs it
  i=0
  while [ $i -lt 256 ]; do printf '%s#%02X\n' "$1" $i; i=$((i + 1)); done
}

burst() {  # option, interface that carries it, the other one, id as logged
  candump -L -n 256 -T 5000 "$2" > on.log &
  on=$!
  candump -L -T 3000 "$3" > off.log &
  off=$!
  sleep 0.5
  morvek "$1" > out.txt || fail "morvek $1 exited $?"
  finish $on 20 || fail "$1: candump on $2 did not get 256 frames"
  finish $off 20
  cut -d' ' -f3 on.log > frames.txt
  expect_burst "$4" > expected.txt
  same frames.txt expected.txt "$1: 256 frames $4#00..FF on $2"
  [ ! -s off.log ] || fail "$1: frames on $3: $(head -3 off.log)"
  pass "$1: nothing on $3"
  grep -q "Error ont CANOpenHandle" out.txt && fail "$1: open failed"
  return 0
}

burst -s vcan0 vcan1 222
burst -es vcan0 vcan1 00000222
burst -2s vcan1 vcan0 222
