#!/bin/sh
# Runs a command in a network namespace of its own that has only loopback, with
# multicast routed there, so no test frame can leave the machine. The namespace is
# made out here because a process cannot always make it for itself: under qemu-user
# it has threads from the start. With --optional, a user who may not make one gets
# the command run as it is, and the test program sees that and skips what needs it.
# PRIVATE_NETWORK_NAMESPACE names the namespace made, for the program to check.
optional=false
if [ "${1-}" = --optional ]; then optional=true; shift; fi
if $optional && ! unshare -n true 2>/dev/null; then exec "$@"; fi
exec unshare -n sh -c '
  ip link set lo up &&
  ip link set lo multicast on &&
  ip route add 224.0.0.0/4 dev lo &&
  PRIVATE_NETWORK_NAMESPACE=$(readlink /proc/self/ns/net) &&
  export PRIVATE_NETWORK_NAMESPACE &&
  exec "$@"' private_network "$@"
