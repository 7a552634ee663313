"""When a frame reaches the program, measured through the driver's own API beside plain
UDP multicast in the same run (bench/latency_node): one way with a frame every 1 ms and
back to back, and a round trip (A sends, B answers on receipt), paced and unpaced, as
medians and 99th percentiles, with the floor a 1 Mbit/s bus sets beside them (the
frame's exact length, stuff bits included) and the frames the program took before their
bits could have ended on the bus. Each node on a processor of its own. Run it through
bench/run, which gives it a private network namespace."""
import argparse
import os
import statistics
import subprocess
import sys
import time

BIT_RATE = 1_000_000
FRAME_ID = 0x123
BUS = "udp:239.74.163.2:43113"


def frame_bits(ident, data):
    """Exact length in bits of a classic standard data frame, stuff bits and the 3-bit
    intermission included."""
    bits = [0]
    bits += [(ident >> (10 - i)) & 1 for i in range(11)]
    bits += [0, 0, 0]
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
            stuffed += 1
            run, last = 1, 1 - bit
    return stuffed + 1 + 2 + 7 + 3


def frame_us(stamp):
    """The length at 1 Mbit/s of the frame that carried `stamp` in its 8 bytes."""
    return frame_bits(FRAME_ID, list((stamp & (2**64 - 1)).to_bytes(8, "little"))) * 1e6 / BIT_RATE


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Case:
    def __init__(self, name, shape):
        self.name, self.shape = name, shape


ONE_MS = Case("one way, a frame every 1 ms", "every")
BACK_TO_BACK = Case("one way, back to back", "b2b")
ROUND_TRIP = Case("round trip", "rtt")
CASES = (ONE_MS, BACK_TO_BACK, ROUND_TRIP)


def start(tools, cpu, kind, pacing, *role):
    env = dict(os.environ, CANSDK_CAN1=BUS, CANSDK_PACING=pacing)
    env.pop("CANSDK_FAULTS", None)
    return subprocess.Popen(["taskset", "-c", str(cpu), tools.node, kind, *role], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def wait_ready(process):
    line = process.stdout.readline()
    if line.strip() != "ready":
        raise SystemExit(f"latency_node did not start: {line!r} {process.stderr.read()}")


def pairs_of(process):
    out, err = process.communicate(timeout=600)
    pairs = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0].lstrip("-").isdigit():
            pairs.append((int(fields[0]), int(fields[1])))
    if process.returncode != 0:
        raise SystemExit(f"latency_node failed: {err}")
    return pairs


def run_case(tools, cpus, case, kind, pacing):
    """(sent, taken) pairs of one case; for a round trip, (sent, answered)."""
    count = str(tools.frames)
    if case is ROUND_TRIP:
        answerer = start(tools, cpus[1], kind, pacing, "echo", count)
        wait_ready(answerer)
        pinger = start(tools, cpus[0], kind, pacing, "ping", count)
        wait_ready(pinger)
        pairs = pairs_of(pinger)
        answerer.communicate(timeout=60)
        return pairs
    receiver = start(tools, cpus[1], kind, pacing, "receive", count)
    wait_ready(receiver)
    time.sleep(0.2)  # the receiver's receive thread is up
    gap = "1000" if case is ONE_MS else "0"
    sender = start(tools, cpus[0], kind, pacing, "send", gap, count)
    sender.communicate(timeout=600)
    return pairs_of(receiver)


def figures(pairs, frames, floor_frames):
    """Median and p99 of the latency in µs, the floor (the frames' own length, median),
    and how many came before their bits could have ended."""
    latency = [(taken - sent) / 1000 for sent, taken in pairs]
    floors = [floor_frames * frame_us(sent) for sent, _ in pairs]
    early = sum(1 for value, floor in zip(latency, floors) if value < floor)
    return {
        "median": statistics.median(latency) if latency else float("nan"),
        "p99": percentile(latency, 0.99) if latency else float("nan"),
        "floor": statistics.median(floors) if floors else float("nan"),
        "early": early,
        "count": len(latency),
        "lost": frames - len(latency),
    }


def cell(f):
    return f"{f['median']:,.0f} / {f['p99']:,.0f}"


def goal_row(figure, measured, goal, met):
    print(f"| {figure} | {measured} | {goal} | {'met' if met else 'NOT met'} |")
    return met


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--morvek", default="build/morvek", help="a build's morvek: latency_node is in its bench/")
    parser.add_argument("--frames", type=int, default=10000)
    tools = parser.parse_args()
    tools.node = os.path.join(os.path.dirname(tools.morvek) or ".", "bench", "latency_node")
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 3:
        os.sched_setaffinity(0, {cpus[2]})
    nodes = cpus[:2] if len(cpus) >= 2 else cpus * 2
    began = time.monotonic()

    runs = {}
    for kind, pacing, label in (("raw", "on", "raw UDP"), ("driver", "on", "paced"), ("driver", "off", "unpaced")):
        for case in CASES:
            pairs = run_case(tools, nodes, case, kind, pacing)
            runs[label, case] = figures(pairs, tools.frames, 2 if case is ROUND_TRIP else 1)

    print(f"{tools.frames:,} frames or rounds a case, 8 data bytes each, nodes on processors {nodes[0]} and {nodes[1]}")
    print()
    print("| µs, median / p99 | paced (default) | CANSDK_PACING=off | raw UDP multicast | the bus's floor |")
    print("|---|---|---|---|---|")
    for case in CASES:
        paced, unpaced, raw = (runs[label, case] for label in ("paced", "unpaced", "raw UDP"))
        print(f"| {case.name} | {cell(paced)} | {cell(unpaced)} | {cell(raw)} | {paced['floor']:,.0f} |")
    print()
    print("| | paced | unpaced |")
    print("|---|---|---|")
    for case in CASES:
        paced, unpaced = runs["paced", case], runs["unpaced", case]
        print(f"| {case.name}: taken before the frame's end, lost | {paced['early']}, {paced['lost']} "
              f"| {unpaced['early']}, {unpaced['lost']} |")
    print()
    print("| figure | measured | goal | |")
    print("|---|---|---|---|")
    paced_one, raw_one = runs["paced", ONE_MS], runs["raw UDP", ONE_MS]
    paced_rtt, raw_rtt = runs["paced", ROUND_TRIP], runs["raw UDP", ROUND_TRIP]
    met = True
    met &= goal_row("paced one way, a frame every 1 ms, median", f"{paced_one['median']:,.0f} µs",
                    f"<= {paced_one['floor']:.0f} + 3 x {raw_one['median']:.1f} µs",
                    paced_one["median"] <= paced_one["floor"] + 3 * raw_one["median"])
    met &= goal_row("same, p99", f"{paced_one['p99']:,.0f} µs", f"<= {paced_one['floor']:.0f} + 3 x {raw_one['p99']:.1f} µs",
                    paced_one["p99"] <= paced_one["floor"] + 3 * raw_one["p99"])
    met &= goal_row("paced round trip, median", f"{paced_rtt['median']:,.0f} µs",
                    f"<= {paced_rtt['floor']:.0f} + 3 x {raw_rtt['median']:.1f} µs",
                    paced_rtt["median"] <= paced_rtt["floor"] + 3 * raw_rtt["median"])
    for case in (ONE_MS, ROUND_TRIP):
        unpaced, raw = runs["unpaced", case], runs["raw UDP", case]
        met &= goal_row(f"unpaced {case.name}, median", f"{unpaced['median']:,.0f} µs",
                        f"<= 3 x {raw['median']:.1f} µs", unpaced["median"] <= 3 * raw["median"])
    early = sum(runs["paced", case]["early"] for case in CASES)
    lost = sum(runs[label, case]["lost"] for label in ("paced", "unpaced") for case in CASES)
    met &= goal_row("paced frames taken before their bits could end on the bus", str(early), "0", early == 0)
    met &= goal_row("frames or answers lost", str(lost), "0", lost == 0)
    print()
    print(f"latency goals: {'all met' if met else 'NOT all met'} (the latency benchmark took {time.monotonic() - began:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
