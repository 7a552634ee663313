"""One million frames through the exchange's listener (this script plays the sender):
its resident memory, open file descriptors and threads when it starts and when the
million have passed, so that a leak shows as growth. Run it through bench/run (a
private network namespace)."""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

import can
from can.interfaces.udp_multicast.utils import pack_message

FRAMES = 1_000_000
GROUP, PORT = "239.74.163.2", 43113


def footprint(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return int(status["VmRSS"].split()[0]), len(os.listdir(f"/proc/{pid}/fd")), int(status["Threads"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--morvek", default="build/morvek")
    args = parser.parse_args()
    monitor = subprocess.Popen([args.morvek], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    seen = bytearray()

    def read():
        while chunk := os.read(monitor.stdout.fileno(), 1 << 16):
            seen.extend(chunk)
            del seen[:-4096]

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    while b"Ready to Receive" not in seen:
        time.sleep(0.01)
    start = footprint(monitor.pid)
    datagrams = [pack_message(can.Message(arbitration_id=0x222, is_extended_id=False, data=[k], timestamp=0.0))
                 for k in range(256)]
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
    began = time.monotonic()
    for k in range(FRAMES):
        sender.sendto(datagrams[(k + 1) % 256], (GROUP, PORT))
        if k % 500 == 499:
            # about 40,000 frames/s: what a listener takes without losing any
            time.sleep(max(0.0, began + (k + 1) / 40_000 - time.monotonic()))
    time.sleep(1)
    if monitor.poll() is not None:
        raise SystemExit(f"the monitor ended early ({monitor.returncode}): {bytes(seen[-600:])!r}")
    end = footprint(monitor.pid)
    stop = pack_message(can.Message(arbitration_id=0x555, is_extended_id=False, data=[0xFF], timestamp=0.0))
    sender.sendto(stop, (GROUP, PORT))
    monitor.wait(timeout=30)
    reader.join(timeout=10)
    summary = re.search(rb"\n\rReceived ([0-9]+) Err: ([0-9]+)", bytes(seen))
    print("| soak: 1,000,000 frames through the exchange's listener | RSS | open fds | threads |")
    print("|---|---|---|---|")
    print(f"| at the start | {start[0]:,} KB | {start[1]} | {start[2]} |")
    counted = f"{int(summary.group(1)):,} received, {int(summary.group(2))} errors" if summary else "no summary"
    print(f"| after them ({counted}) | {end[0]:,} KB | {end[1]} | {end[2]} |")
    flat = end[0] <= start[0] + 1024 and end[1] == start[1] and end[2] == start[2]
    print("flat (RSS within 1 MB, the same fds and threads):", "yes" if flat else "NO")
    return 0


if __name__ == "__main__":
    sys.exit(main())
