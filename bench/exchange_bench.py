"""The two-node exchange on the virtual bus, measured: the listener's mean rate against
the exact capacity of a 1 Mbit/s bus for the same frames, frames lost, and the CPU time
per frame of each node from the kernel's accounting of each process. Then the same
without pacing, and two senders at once on the one bus, heard by a python-can node:
their combined rate against the capacity. Run it through bench/run, which gives it a
private network namespace."""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

FRAMES = 100000
BIT_RATE = 1_000_000


def frame_bits(ident, data):
    """Exact length in bits of a classic standard data frame, stuff bits and the 3-bit
    intermission included."""
    bits = [0]  # start of frame
    bits += [(ident >> (10 - i)) & 1 for i in range(11)]
    bits += [0, 0, 0]  # RTR, IDE, r0
    bits += [(len(data) >> (3 - i)) & 1 for i in range(4)]
    for byte in data:
        bits += [(byte >> (7 - i)) & 1 for i in range(8)]
    crc = 0
    for bit in bits:
        top = ((crc >> 14) & 1) ^ bit
        crc = (crc << 1) & 0x7FFF
        if top:
            crc ^= 0x4599
    bits += [(crc >> (14 - i)) & 1 for i in range(15)]
    stuffed, run, last = 0, 0, None
    for bit in bits:
        if bit == last:
            run += 1
        else:
            run, last = 1, bit
        stuffed += 1
        if run == 5:
            stuffed += 1  # the stuff bit starts a new run of the other value
            run, last = 1, 1 - bit
    return stuffed + 1 + 2 + 7 + 3  # CRC delimiter, ACK slot and delimiter, EOF, intermission


def capacity():
    total_bits = sum(frame_bits(0x222, [k % 256]) for k in range(1, FRAMES + 1))
    return FRAMES * BIT_RATE / total_bits


class Node:
    def __init__(self, morvek, env):
        self.process = subprocess.Popen([morvek], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        self.output = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := os.read(self.process.stdout.fileno(), 65536):
            self.output += chunk

    def wait(self):
        _, status, usage = os.wait4(self.process.pid, 0)
        self.process.returncode = os.waitstatus_to_exitcode(status)
        self.reader.join()
        return usage.ru_utime + usage.ru_stime


def run_exchange(morvek, pacing):
    env = dict(os.environ)
    if not pacing:
        env["CANSDK_PACING"] = "off"
    sender = Node(morvek, env)
    while b"Ready to Receive" not in sender.output:
        time.sleep(0.01)
    time.sleep(1)
    listener = Node(morvek, env)
    listener_cpu = listener.wait()
    sender_cpu = sender.wait()
    out = bytes(listener.output)
    rates = [int(r) for r in re.findall(rb"Received +[0-9]+,\( *([0-9]+)/sec\)", out)]
    summary = re.search(rb"\n\r(?:Terminated without Stop )?Received ([0-9]+) Err: ([0-9]+)", out)
    received = int(summary.group(1)) if summary else 0
    errors = int(summary.group(2)) if summary else -1
    # each rate covers 5000 data frames: the mean over the run is the harmonic mean
    mean = len(rates) * 5000 / sum(5000 / r for r in rates) if rates and min(rates) > 0 else 0.0
    return {
        "mean": mean, "received": received, "lost": FRAMES - received, "errors": errors,
        "sender_us": sender_cpu * 1e6 / FRAMES, "listener_us": listener_cpu * 1e6 / FRAMES,
        "exit": (sender.process.returncode, listener.process.returncode),
    }


TWO_SENDERS_PROBE = r"""
import sys, threading, time, can
bus = can.Bus(interface="udp_multicast", channel="239.74.163.2", port=43113)
arrivals = []


def listen():
    while True:
        m = bus.recv(timeout=3 if arrivals else 30)
        if m is None:
            return
        if m.arbitration_id == 0x222 and not m.is_extended_id:
            arrivals.append(time.monotonic())


reader = threading.Thread(target=listen)
reader.start()
print("ready", flush=True)
sys.stdin.readline()  # any node still listening becomes a sender
bus.send(can.Message(arbitration_id=0x111, is_extended_id=False, data=[]))
reader.join()
seconds = arrivals[-1] - arrivals[0] if len(arrivals) > 1 else 0
print(len(arrivals), seconds, flush=True)
"""


def run_two_senders(morvek):
    """Two nodes that both send at once: started together, each takes the other's start
    frames as its cue; a node that stayed a listener takes python-can's."""
    probe = subprocess.Popen(["/usr/bin/python3", "-c", TWO_SENDERS_PROBE], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert probe.stdout.readline().strip() == "ready"
    nodes = [Node(morvek, dict(os.environ)) for _ in range(2)]
    for node in nodes:
        while b"Ready to Receive" not in node.output:
            time.sleep(0.01)
    time.sleep(0.2)
    probe.stdin.write("go\n")
    probe.stdin.flush()
    count, seconds = probe.stdout.readline().split()
    probe.wait()
    cpu = [node.wait() for node in nodes]
    # between the first arrival and the last, count - 1 frames went by
    rate = (int(count) - 1) / float(seconds) if float(seconds) > 0 else 0.0
    return {"frames": int(count), "rate": rate, "cpu_us": sum(cpu) * 1e6 / max(int(count), 1)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--morvek", default="build/morvek")
    args = parser.parse_args()
    exact = capacity()

    paced = run_exchange(args.morvek, pacing=True)
    unpaced = run_exchange(args.morvek, pacing=False)
    both = run_two_senders(args.morvek)

    print("| run | listener frames/s | of capacity | frames lost | seq. errors | CPU/frame sender | CPU/frame listener |")
    print("|---|---|---|---|---|---|---|")
    print(f"| paced, 1 Mbit/s | {paced['mean']:,.0f} | {100 * paced['mean'] / exact:.2f}% of {exact:,.0f} "
          f"| {paced['lost']} | {paced['errors']} | {paced['sender_us']:.2f} µs | {paced['listener_us']:.2f} µs |")
    print(f"| CANSDK_PACING=off | {unpaced['mean']:,.0f} | - | {unpaced['lost']} | {unpaced['errors']} "
          f"| {unpaced['sender_us']:.2f} µs | {unpaced['listener_us']:.2f} µs |")
    print(f"| two senders at once, heard by python-can | {both['rate']:,.0f} (both) "
          f"| {100 * both['rate'] / exact:.2f}% of {exact:,.0f} | {2 * FRAMES - both['frames']} | - "
          f"| {both['cpu_us']:.2f} µs (both nodes) | - |")
    targets = (paced["mean"] >= 0.995 * exact and paced["lost"] == 0 and
               paced["sender_us"] <= 5 and paced["listener_us"] <= 5)
    print("targets (>= 99.5% of capacity, 0 lost, <= 5 µs CPU per frame per node):",
          "met" if targets else "NOT met")
    shared = 0.97 * exact <= both["rate"] <= exact and both["frames"] == 2 * FRAMES
    print("two senders share one bus (97% to 100% of capacity together, every frame heard):",
          "yes" if shared else "NO")
    return 0


if __name__ == "__main__":
    sys.exit(main())
