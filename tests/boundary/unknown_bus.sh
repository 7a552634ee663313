#!/bin/sh
# The product knows no test bus: CANSDK_CAN1=mem:x fails the open as any unknown bus
# does (the same output as for can0), with one line on stderr that names only the
# product's buses. Arguments: the program, then the emulator's words.
set -eu
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Writes NAME.out, NAME.err and NAME.rc for a run of morvek -s on CANSDK_CAN1=SETTING.
run() {
  name=$1 setting=$2
  shift 2
  rc=0
  CANSDK_CAN1=$setting "$@" "$program" -s </dev/null >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  echo "$rc" >"$work/$name.rc"
}
run mem mem:x "$@"
run other can0 "$@"

expected='CANSDK: CAN1: bad setting CANSDK_CAN1=mem:x: unknown bus (expected udp:GROUP:PORT, socketcan:IFNAME or none)'
[ "$(cat "$work/mem.err")" = "$expected" ] && [ "$(wc -l <"$work/mem.err")" -eq 1 ] ||
  fail "stderr is not the one line '$expected':
$(cat "$work/mem.err")"
grep -q 'Error ont CANOpenHandle' "$work/mem.out" || fail "no open failure on stdout:
$(cat "$work/mem.out")"
cmp "$work/mem.out" "$work/other.out" || fail "stdout differs from a run on CANSDK_CAN1=can0"
cmp "$work/mem.rc" "$work/other.rc" || fail "exit status $(cat "$work/mem.rc"), on can0 $(cat "$work/other.rc")"
echo "ok: $expected"
