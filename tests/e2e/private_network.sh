#!/bin/sh
# Runs a command in a network namespace of its own that has only loopback, with
# multicast routed there, so no test frame can leave the machine.
exec unshare -n sh -c '
  ip link set lo up &&
  ip link set lo multicast on &&
  ip route add 224.0.0.0/4 dev lo &&
  exec "$@"' private_network "$@"
