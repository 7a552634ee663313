"""The two-node exchange on the virtual bus, measured: the listener's mean rate against
the exact capacity of a 1 Mbit/s bus for the same frames, frames lost, and what each node
pays per frame, held against the floors of raw sockets:

- CPU time per frame, from the kernel's accounting of each whole process (wait4), paced
  and unpaced, in alternating rounds (medians), each node on a processor of its own;
- the listener against raw_receiver, which hears the same datagrams at the same time
  with recvmmsg and decodes nothing; the unpaced sender against raw_sender, which sends
  a captured data frame as fast as the kernel takes it;
- the listener's futex calls (perf's syscall tracepoints) and context switches (wait4);
- instructions per frame in user space under callgrind, paced.

Then two senders at once on the one bus, heard by a python-can node: their combined
rate against the capacity. Run it through bench/run, which gives it a private network
namespace; confine it with taskset, and it keeps to the processors it was given."""
import argparse
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FRAMES = 100000
BIT_RATE = 1_000_000
# The raw receiver's end of the stream: longer than any pause inside an exchange.
IDLE_MS = 2000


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


class Processors:
    """A processor for each role, from those this process may use. With too few, the raw
    receiver shares the listener's (the sender's timing is what the rate shows), and the
    harness the raw receiver's."""
    SENDER, LISTENER, RAW, HARNESS = range(4)
    SHARES = {RAW: LISTENER, HARNESS: RAW}

    def __init__(self):
        self.cpus = sorted(os.sched_getaffinity(0))
        self.all = ",".join(map(str, self.cpus))

    def __getitem__(self, role):
        while role >= len(self.cpus) and role in self.SHARES:
            role = self.SHARES[role]
        return str(self.cpus[min(role, len(self.cpus) - 1)])


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


class Node:
    """A morvek process on the processors given. held: it waits for go() before it
    starts, so that a counter can be attached to it first (its pid stays the same)."""

    def __init__(self, command, env, cpu, held=False):
        command = ["taskset", "-c", cpu, *command]
        if held:
            command = ["/bin/sh", "-c", 'read go; exec "$@" </dev/null', "held", *command]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE if held else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.output = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := os.read(self.process.stdout.fileno(), 65536):
            self.output += chunk

    def go(self):
        self.process.stdin.write(b"go\n")
        self.process.stdin.close()

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.output:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"morvek never printed {text!r}: {bytes(self.output[-400:])!r}")
            time.sleep(0.01)

    def wait(self):
        """The rusage of the whole process, every thread of it."""
        _, status, usage = os.wait4(self.process.pid, 0)
        self.process.returncode = os.waitstatus_to_exitcode(status)
        self.reader.join()
        return usage


def listener_summary(out):
    rates = [int(r) for r in re.findall(rb"Received +[0-9]+,\( *([0-9]+)/sec\)", out)]
    summary = re.search(rb"\n\r(?:Terminated without Stop )?Received ([0-9]+) Err: ([0-9]+)", out)
    received = int(summary.group(1)) if summary else 0
    errors = int(summary.group(2)) if summary else -1
    # each rate covers 5000 data frames: the mean over the run is the harmonic mean
    mean = len(rates) * 5000 / sum(5000 / r for r in rates) if rates and min(rates) > 0 else 0.0
    return mean, received, errors


class RawReceiver:
    def __init__(self, program, cpu, idle_ms=IDLE_MS, save=None):
        command = ["taskset", "-c", cpu, program, "--idle-ms", str(idle_ms)]
        if save:
            command += ["--save", save]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise SystemExit("raw_receiver did not join the bus")

    def wait(self):
        """Datagrams heard, dropped by the kernel, and its CPU time per datagram in µs."""
        line = self.process.stdout.read()
        self.process.wait()
        found = re.search(r"datagrams ([0-9]+) dropped ([0-9]+) cpu_s ([0-9.]+)", line)
        if not found or int(found.group(1)) == 0:
            raise SystemExit(f"raw_receiver heard nothing: {line!r}")
        count = int(found.group(1))
        return count, int(found.group(2)), float(found.group(3)) * 1e6 / count


class FutexCount:
    """Futex calls of a process and of the threads it starts, from the moment it is
    attached: perf stat on the kernel's syscall tracepoints, or strace where perf cannot
    (which slows the process down)."""

    def __init__(self, tool, events, pid, cpu):
        self.tool = tool
        self.file = tempfile.NamedTemporaryFile(prefix="futex-", suffix=".txt")
        if tool == "perf":
            command = ["perf", "stat", "-x", ",", "-o", self.file.name, "-e", ",".join(events), "-p", str(pid)]
        else:
            command = ["strace", "-f", "-c", "-e", "trace=futex", "-o", self.file.name, "-p", str(pid)]
        self.process = subprocess.Popen(["taskset", "-c", cpu, *command], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self._wait_attached(pid)

    def _wait_attached(self, pid):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            if self.tool == "perf":
                if any("perf_event" in _link(fd) for fd in glob.glob(f"/proc/{self.process.pid}/fd/*")):
                    break
            elif _tracer(pid) != 0:
                break
            time.sleep(0.01)
        else:
            raise SystemExit(f"{self.tool} did not attach to the listener")
        time.sleep(0.2)  # perf enables its counters once all are open

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.process.wait()
        text = open(self.file.name).read()
        if self.tool == "perf":
            counts = [line.split(",") for line in text.splitlines() if "syscalls:" in line]
            return sum(int(fields[0]) for fields in counts if fields[0].isdigit())
        found = re.search(r"^\s*[0-9.]+\s+[0-9.]+\s+[0-9]+\s+([0-9]+)\s+(?:[0-9]+\s+)?futex$", text, re.M)
        return int(found.group(1)) if found else 0


def _link(path):
    try:
        return os.readlink(path)
    except OSError:
        return ""


def _tracer(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^TracerPid:\s*([0-9]+)", f.read(), re.M).group(1))


def futex_tool():
    """perf and the futex syscalls' tracepoints it can count, or strace."""
    if shutil.which("perf"):
        listed = subprocess.run(["perf", "list", "syscalls:sys_enter_futex*"], capture_output=True, text=True)
        events = sorted(set(re.findall(r"syscalls:sys_enter_futex\w*", listed.stdout)))
        tried = subprocess.run(["perf", "stat", "-x", ",", "-e", ",".join(events), "--", "true"],
                               capture_output=True, text=True) if events else None
        if tried and tried.returncode == 0 and re.search(r"^[0-9]+,", tried.stderr, re.M):
            return "perf", events
    if shutil.which("strace"):
        return "strace", []
    return None, []


def run_exchange(tools, cpus, pacing, futex=None, capture=None):
    env = dict(os.environ)
    if not pacing:
        env["CANSDK_PACING"] = "off"
    sender = Node([tools.morvek], env, cpus[Processors.SENDER])
    sender.wait_for(b"Ready to Receive")
    raw = RawReceiver(tools.raw_receiver, cpus[Processors.RAW], save=capture)
    time.sleep(1)
    listener = Node([tools.morvek], env, cpus[Processors.LISTENER], held=True)
    counter = FutexCount(*futex, listener.process.pid, cpus[Processors.HARNESS]) if futex else None
    listener.go()
    listener_usage = listener.wait()
    sender_usage = sender.wait()
    futex_calls = counter.stop() if counter else None
    raw_count, raw_dropped, raw_us = raw.wait()
    mean, received, errors = listener_summary(bytes(listener.output))
    return {
        "mean": mean, "received": received, "lost": FRAMES - received, "errors": errors,
        "sender_us": cpu_seconds(sender_usage) * 1e6 / FRAMES,
        "listener_us": cpu_seconds(listener_usage) * 1e6 / FRAMES,
        "switches": (listener_usage.ru_nvcsw + listener_usage.ru_nivcsw) / FRAMES,
        "futex": futex_calls / FRAMES if futex_calls is not None else None,
        "raw_us": raw_us, "raw_count": raw_count, "raw_dropped": raw_dropped,
    }


def check_capture(path):
    """The captured datagram is one of the exchange's data frames."""
    from can.interfaces.udp_multicast.utils import unpack_message
    message = unpack_message(open(path, "rb").read())
    if message.arbitration_id != 0x222 or message.is_extended_id or message.dlc != 1:
        raise SystemExit(f"the datagram captured is no data frame of the exchange: {message}")


def run_raw_sender(tools, cpus, datagram):
    """The raw sender heard by as many sockets as hear an exchange's sender (the listener's
    and the raw receiver's), stood in for by raw receivers."""
    receivers = [RawReceiver(tools.raw_receiver, cpus[role], idle_ms=500)
                 for role in (Processors.LISTENER, Processors.RAW)]
    sent = subprocess.run(["taskset", "-c", cpus[Processors.SENDER], tools.raw_sender, datagram, str(FRAMES)],
                          capture_output=True, text=True, check=True).stdout
    for receiver in receivers:
        receiver.wait()
    return float(re.search(r"cpu_s ([0-9.]+)", sent).group(1)) * 1e6 / FRAMES


def callgrind_total(pattern):
    total = 0
    for path in glob.glob(pattern):
        with open(path) as f:
            found = re.search(r"^(?:totals|summary): ([0-9]+)", f.read(), re.M)
        total += int(found.group(1)) if found else 0
    return total


def run_callgrind(tools, cpus, listener_too):
    """Instructions per frame in user space of the paced sender, or of the paced
    listener: the listener under callgrind with its sender under callgrind too, so that
    the sender sends no faster than such a listener keeps up with."""
    with tempfile.TemporaryDirectory(prefix="callgrind-") as directory:
        def under_callgrind(role):
            return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={directory}/{role}.%p", tools.morvek]

        env = dict(os.environ)
        sender = Node(under_callgrind("sender"), env, cpus[Processors.SENDER])
        sender.wait_for(b"Ready to Receive", timeout=120)
        time.sleep(1)
        listener = Node(under_callgrind("listener") if listener_too else [tools.morvek], env,
                        cpus[Processors.LISTENER])
        listener.wait()
        sender.wait()
        _, received, _ = listener_summary(bytes(listener.output))
        role = "listener" if listener_too else "sender"
        total = callgrind_total(f"{directory}/{role}.*")
        if total == 0:
            raise SystemExit(f"callgrind wrote no totals for the {role}")
        return total / FRAMES, FRAMES - received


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


def run_two_senders(tools, cpus):
    """Two nodes that both send at once: started together, each takes the other's start
    frames as its cue; a node that stayed a listener takes python-can's."""
    probe = subprocess.Popen(["taskset", "-c", cpus.all, "/usr/bin/python3", "-c", TWO_SENDERS_PROBE],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert probe.stdout.readline().strip() == "ready"
    # not pinned: left to the scheduler on every processor given, as this run always was
    nodes = [Node([tools.morvek], dict(os.environ), cpus.all) for _ in range(2)]
    for node in nodes:
        node.wait_for(b"Ready to Receive")
    time.sleep(0.2)
    probe.stdin.write("go\n")
    probe.stdin.flush()
    count, seconds = probe.stdout.readline().split()
    probe.wait()
    cpu = [cpu_seconds(node.wait()) for node in nodes]
    # between the first arrival and the last, count - 1 frames went by
    rate = (int(count) - 1) / float(seconds) if float(seconds) > 0 else 0.0
    return {"frames": int(count), "rate": rate, "cpu_us": sum(cpu) * 1e6 / max(int(count), 1)}


def median(rounds, key):
    return statistics.median(r[key] for r in rounds)


def median_ratio(pairs):
    return statistics.median(a / b for a, b in pairs)


def goal_row(figure, measured, goal, met):
    print(f"| {figure} | {measured} | {goal} | {'met' if met else 'NOT met'} |")


def print_rates(paced, unpaced, both, exact):
    print("| run | listener frames/s | of capacity | frames lost | seq. errors | CPU/frame sender | CPU/frame listener |")
    print("|---|---|---|---|---|---|---|")
    for name, rounds, of_capacity in (("paced, 1 Mbit/s", paced, True), ("CANSDK_PACING=off", unpaced, False)):
        rate = median(rounds, "mean")
        share = f"{100 * rate / exact:.2f}% of {exact:,.0f}" if of_capacity else "-"
        print(f"| {name} | {rate:,.0f} | {share} | {max(r['lost'] for r in rounds)} "
              f"| {max(r['errors'] for r in rounds)} | {median(rounds, 'sender_us'):.2f} µs "
              f"| {median(rounds, 'listener_us'):.2f} µs |")
    print(f"| two senders at once, heard by python-can | {both['rate']:,.0f} (both) "
          f"| {100 * both['rate'] / exact:.2f}% of {exact:,.0f} | {2 * FRAMES - both['frames']} | - "
          f"| {both['cpu_us']:.2f} µs (both nodes) | - |")
    rate_met = median(paced, "mean") >= 0.995 * exact and all(r["lost"] == 0 for r in paced)
    print("rate (>= 99.5% of capacity, 0 lost):", "met" if rate_met else "NOT met")


def print_goals(paced, unpaced, raw_sender_us, futex, callgrind, shared_floor):
    print("| figure | measured | goal | |")
    print("|---|---|---|---|")
    for name, rounds, goal in (("unpaced", unpaced, 1.3), ("paced", paced, 1.2)):
        ratio = median_ratio((r["listener_us"], r["raw_us"]) for r in rounds)
        figure = f"listener CPU per frame, {name} stream, vs a raw receiver on the same stream"
        measured = f"{ratio:.2f}x ({median(rounds, 'listener_us'):.2f} vs {median(rounds, 'raw_us'):.2f} µs)"
        if shared_floor:
            print(f"| {figure} | {measured} | <= {goal}x | - (one processor for both) |")
        else:
            goal_row(figure, measured, f"<= {goal}x", ratio <= goal)
    ratio = median_ratio((p["sender_us"], u["sender_us"]) for p, u in zip(paced, unpaced))
    goal_row("paced sender CPU per frame vs unpaced",
             f"{ratio:.2f}x ({median(paced, 'sender_us'):.2f} vs {median(unpaced, 'sender_us'):.2f} µs)",
             "<= 1.3x", ratio <= 1.3)
    tool, calls_per_frame = futex
    for name, rounds, pacing, goal in (("unpaced", unpaced, False, 0.1), ("paced", paced, True, 0.05)):
        switches = median(rounds, "switches")
        calls = calls_per_frame.get(pacing)
        measured = f"{calls:.3f} ({tool})" if calls is not None else "no perf nor strace"
        goal_row(f"futex calls / context switches per frame, {name} listener", f"{measured} / {switches:.3f}",
                 f"<= {goal} / {goal}", calls is not None and calls <= goal and switches <= goal)
    for role, goal in (("sender", 1200), ("listener", 2500)):
        figure = f"instructions per frame in user space (callgrind), paced {role}"
        if callgrind is None:
            print(f"| {figure} | not run (--no-callgrind) | <= {goal:,} | - |")
            continue
        per_frame, lost = callgrind[role]
        fell_behind = f" ({lost} frames lost: fell behind)" if lost else ""
        goal_row(figure, f"{per_frame:,.0f}{fell_behind}", f"<= {goal:,}", per_frame <= goal and not lost)
    ratio = median_ratio(zip((u["sender_us"] for u in unpaced), raw_sender_us))
    print(f"| unpaced sender CPU per frame vs a raw sender (for reference) | {ratio:.2f}x "
          f"({median(unpaced, 'sender_us'):.2f} vs {statistics.median(raw_sender_us):.2f} µs) | - | - |")
    heard = [r["raw_count"] for r in paced + unpaced]
    print(f"raw receiver: {min(heard):,} to {max(heard):,} datagrams an exchange, "
          f"{max(r['raw_dropped'] for r in paced + unpaced)} dropped at most")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--morvek", default="build/morvek")
    parser.add_argument("--bench-dir", help="where raw_receiver and raw_sender are (default: bench/ beside morvek)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false")
    tools = parser.parse_args()
    bench_dir = tools.bench_dir or os.path.join(os.path.dirname(tools.morvek) or ".", "bench")
    tools.raw_receiver = os.path.join(bench_dir, "raw_receiver")
    tools.raw_sender = os.path.join(bench_dir, "raw_sender")
    if tools.callgrind and not shutil.which("valgrind"):
        raise SystemExit("valgrind is not installed (tools/install-deps tests); or run with --no-callgrind")
    cpus = Processors()
    if len(cpus.cpus) > Processors.HARNESS:
        os.sched_setaffinity(0, {int(cpus[Processors.HARNESS])})
    began = time.monotonic()

    paced, unpaced, raw_sender_us = [], [], []
    with tempfile.TemporaryDirectory(prefix="exchange-bench-") as directory:
        datagram = os.path.join(directory, "data-frame")
        for k in range(tools.rounds):
            paced.append(run_exchange(tools, cpus, True, capture=datagram if k == 0 else None))
            if k == 0:
                check_capture(datagram)
            unpaced.append(run_exchange(tools, cpus, False))
            raw_sender_us.append(run_raw_sender(tools, cpus, datagram))
    # A syscall tracepoint slows every system call of the process it counts, so the futex
    # calls come from exchanges of their own.
    tool = futex_tool()
    calls = {pacing: run_exchange(tools, cpus, pacing, tool)["futex"] for pacing in (True, False)} if tool[0] else {}
    callgrind = None
    if tools.callgrind:
        callgrind = {"sender": run_callgrind(tools, cpus, False), "listener": run_callgrind(tools, cpus, True)}
    both = run_two_senders(tools, cpus)

    shared_floor = len(cpus.cpus) <= Processors.RAW
    print(f"Medians of {tools.rounds} rounds (frames lost and sequence errors: the worst round), "
          f"on processors {cpus.all}")
    if shared_floor:
        print("(the raw receiver shares the listener's processor: its figures are no floor)")
    print()
    exact = capacity()
    print_rates(paced, unpaced, both, exact)
    print()
    print_goals(paced, unpaced, raw_sender_us, (tool[0], calls), callgrind, shared_floor)
    print()
    # the first and the last arrival each carry python-can's receive latency: 0.01% over
    # the capacity is within it
    shared = 0.97 * exact <= both["rate"] <= 1.0001 * exact and both["frames"] == 2 * FRAMES
    print("two senders share one bus (97% to 100% of capacity together, every frame heard):",
          "yes" if shared else "NO")
    print(f"(the exchange's benchmark took {time.monotonic() - began:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
