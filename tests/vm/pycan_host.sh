#!/usr/bin/env bash
# python-can on this machine hears the send burst of a node on another host: a VM of
# tools/vm/run whose Ethernet card is on a tap interface of a private network namespace
# here (this end 192.0.2.3, the VM 192.0.2.1, multicast routed to the tap), so nothing
# reaches any other network. python-can joins on the interface of the group's route.
#
#   tests/vm/pycan_host.sh RUN PYCAN_RECORDER [RUN OPTIONS]
set -euo pipefail

if [ -z "${PYCAN_HOST_NAMESPACE:-}" ]; then
  PYCAN_HOST_NAMESPACE=1 exec unshare -n "$0" "$@"
fi
run=$1 recorder=$2
shift 2
ip link set lo up
ip tuntap add dev tap0 mode tap
ip addr add 192.0.2.3/24 dev tap0
ip link set tap0 up
ip route add 224.0.0.0/4 dev tap0

work=$(mktemp -d "${TMPDIR:-/tmp}/morvek-pycan-host.XXXXXX")
pycan=
trap '[ -z "$pycan" ] || kill "$pycan" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$recorder" --count 256 --idle 240 >"$work/pycan.txt" 2>&1 &
pycan=$!
until grep -q -x ready "$work/pycan.txt"; do
  kill -0 "$pycan" 2>/dev/null || fail "python-can did not start: $(cat "$work/pycan.txt")"
  sleep 0.1
done
rc=0
"$run" --net-tap tap0 --address 192.0.2.1/24 --env CANSDK_CAN1=udp:239.74.163.2:43113 \
  --env CANSDK_UDP_INTERFACE=192.0.2.1 --env CANSDK_UDP_TTL=1 "$@" --command 'morvek -s' || rc=$?
[ $rc -eq 0 ] || fail "the VM's run exited $rc"
# The burst was sent before the VM's run ended: python-can has it soon after.
until=$(($(date +%s) + 30))
while kill -0 "$pycan" 2>/dev/null && [ "$(date +%s)" -lt $until ]; do sleep 0.1; done
kill "$pycan" 2>/dev/null && fail "python-can heard $(grep -c '#' "$work/pycan.txt") of the 256 frames"
wait "$pycan" || fail "python-can exited $?: $(tail -5 "$work/pycan.txt")"
pycan=
for i in $(seq 0 255); do printf '222#%02X\n' "$i"; done >"$work/expected.txt"
grep -v -x ready "$work/pycan.txt" >"$work/heard.txt" || true
cmp -s "$work/heard.txt" "$work/expected.txt" ||
  fail "python-can heard $(wc -l <"$work/heard.txt") frames, not 222#00..222#FF in order: $(diff "$work/expected.txt" "$work/heard.txt" | head -5)"
echo "ok: python-can on this machine (192.0.2.3) heard the 256 frames of morvek -s on the VM (192.0.2.1), in order"
