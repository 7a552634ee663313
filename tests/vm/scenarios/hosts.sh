# Helpers of the scenarios of two hosts (tools/vm/two-hosts, after lib.sh): HOST is a
# or b, ADDRESS this host's address on eth0, PEER the other host's. Every node is on
# the virtual bus across eth0.
export CANSDK_CAN1=udp:239.74.163.2:43113 CANSDK_UDP_INTERFACE=$ADDRESS CANSDK_UDP_TTL=1

# tell_peer PORT: until the peer has taken it in hear_peer PORT (120 s at most). A
# connection that is refused or not answered (the peer not up yet) is tried again.
tell_peer() {
  local until=$(($(date +%s) + 120))
  until nc -w 1 "$PEER" "$1" < /dev/null > /dev/null 2>&1; do
    [ "$(date +%s)" -lt $until ] || return 1
    sleep 0.1
  done
}

# hear_peer PORT: until the peer tells it (180 s at most).
hear_peer() { timeout 180 nc -l -p "$1" < /dev/null > /dev/null; }

# Where frames can be lost on the way: eth0's counters (the card's missed frames, the
# queue's drops), the kernel's backlog and UDP's.
net_counters() {
  {
    /usr/bin/ip -s -s link show eth0
    /usr/bin/tc -s qdisc show dev eth0
    echo "softnet_stat: $(cut -d' ' -f1-3 /proc/net/softnet_stat | tr '\n' ' ')"
    grep Udp: /proc/net/snmp
  } | sed 's/^/  /'
}
