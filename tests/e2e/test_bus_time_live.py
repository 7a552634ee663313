"""The bus time segment overwritten under two nodes in the middle of an exchange: every
word of the header and of both nodes' slots with each of the extreme values and a
random word, then every word of the free slots, never set back. A third listener
that sends nothing times each data frame as its kernel received it: no word may stall
the bus for longer than the window of every node and the longest frame, and once the
writes stop the bus must run at its full rate again. Runs inside a private network
namespace."""
import mmap
import os
import random
import socket
import struct
import sys
import threading
import time
import unittest

from nodes import Morvek, shared_time_path
from test_bus_time_segment import HEADER, INT64_MAX, INT64_MIN, MEMBER, MEMBERS, SIZE
from test_faults import FRAMES, READY, summary_of

GROUP, PORT = "239.74.163.2", 43113
HEADER_WORDS = ("magic", "busyUntilNs", "hearer", "tickets")
MEMBER_WORDS = ("owner", "bid", "lengthNs", "grantNs", "bell", "bookedNs")
WORD = 8
WRITE_EVERY_NS = 10_000_000
# What one corrupted word may cost: the window of every node and the longest frame.
MAX_DELAY_NS = 48_000_000
# A write can hold back a frame due after it while the frame before came up to the
# longest frame and a node's window (it sends that far ahead) earlier.
EARLY_NS = 17_000_000
BUS_FPS = 17_639  # the exchange's data frames at 1 Mbit/s
SETTLE_NS = 100_000_000  # after the last write, before the rate is measured
STALLED_NS = 10_000_000_000  # far past any bound: the bus will not move again
# Linux, asm-generic: not all of them are in the socket module
SO_RCVBUFFORCE, SO_TIMESTAMPNS, SO_MEMINFO, SK_MEMINFO_DROPS = 33, 35, 55, 8


def arbitration_id(datagram):
    """The identifier of a python-can datagram (a msgpack map), None if it has none."""
    key = b"\xaearbitration_id"
    at = datagram.find(key)
    if at < 0:
        return None
    at += len(key)
    tag = datagram[at]
    if tag < 0x80:
        return tag
    sizes = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8}
    if tag not in sizes:
        return None
    return int.from_bytes(datagram[at + 1:at + 1 + sizes[tag]], "big")


class Observer:
    """A listener on the bus that never sends: when its kernel received each data frame."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:  # the whole exchange fits: a late reader loses nothing, the times are the kernel's
            self.socket.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
        except PermissionError:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 << 20)
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.bind((GROUP, PORT))
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                               socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
        self.socket.settimeout(0.2)
        self.data = []  # CLOCK_REALTIME ns of each data frame 0x222
        self.starts = 0  # start frames 0x111 and 0x112
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._hear, daemon=True)
        self._thread.start()

    def _hear(self):
        stamp = struct.Struct("@ll")
        while not self._stopping.is_set():
            try:
                datagram, ancillary, _, _ = self.socket.recvmsg(4096, 256)
            except socket.timeout:
                continue
            ident = arbitration_id(datagram)
            received = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = stamp.unpack(value[:stamp.size])
                    received = seconds * 1_000_000_000 + nanoseconds
            if ident == 0x222:
                self.data.append(received)
            elif ident in (0x111, 0x112):
                self.starts += 1

    def stop(self):
        """Stops hearing; returns the datagrams its kernel dropped."""
        self._stopping.set()
        self._thread.join(timeout=10)
        info = self.socket.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 9 * 4)
        self.socket.close()
        return struct.unpack("9I", info)[SK_MEMINFO_DROPS]


def realtime_offset_ns():
    """CLOCK_REALTIME - CLOCK_MONOTONIC, from the closest of a few readings."""
    best = None
    for _ in range(20):
        before = time.monotonic_ns()
        real = time.time_ns()
        after = time.monotonic_ns()
        if best is None or after - before < best[0]:
            best = (after - before, real - (before + after) // 2)
    return best[1]


def wait_until(condition, timeout_s):
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def slot_of(words, pid):
    """The slot whose owner word names `pid`."""
    for slot in range(MEMBERS):
        if words[(HEADER.size + slot * MEMBER.size) // WORD] >> 16 == pid:
            return slot
    return None


def plan_writes(sender_slot, listener_slot, rng):
    """(word index, value, name) of each write, in order. The live words are written in
    rounds, one value to each word, so that a word is written again only long after the
    delay its last value may cost: a gap longer than that is no sum of two."""
    def value(n):
        return (INT64_MIN, -1, INT64_MAX, 0)[n % 5] if n % 5 < 4 else rng.getrandbits(64)

    def word_of(slot, k):
        return (HEADER.size + slot * MEMBER.size) // WORD + k

    live = list(enumerate(HEADER_WORDS))
    for who, slot in (("sender", sender_slot), ("listener", listener_slot)):
        live += [(word_of(slot, k), f"{who} {name}") for k, name in enumerate(MEMBER_WORDS)]
    plan = [(word, value(n), name) for n in range(5) for word, name in live]
    others = [word_of(slot, k) for slot in range(MEMBERS) if slot not in (sender_slot, listener_slot)
              for k in range(len(MEMBER_WORDS))]
    return plan + [(word, value(n), "other slots") for n, word in enumerate(others)]


def gaps_of(times):
    """(start, length) of each gap between consecutive frames."""
    return [(a, b - a) for a, b in zip(times, times[1:])]


def rate_of(times):
    return (len(times) - 1) * 1e9 / (times[-1] - times[0]) if len(times) > 1 else 0.0


class Run:
    """What an exchange under a plan of writes came to, as the observer timed it."""

    def __init__(self, test, plan_of, only=None):
        path = shared_time_path()
        if os.path.exists(path):
            os.remove(path)
        observer = Observer()
        offset_before = realtime_offset_ns()
        sender = listener = None
        self.writes = []  # (CLOCK_MONOTONIC ns, name, value, place in the plan)
        self.stalled = False
        try:
            sender = Morvek()
            test.assertTrue(sender.wait_for(READY), "the first node did not start")
            # Its start frames are out: it listens, and the second node's make it the sender.
            test.assertTrue(wait_until(lambda: observer.starts >= 2, 30), "no start frames of the first node")
            listener = Morvek()
            test.assertTrue(sender.wait_for(b"Sent  10000 ", timeout=120),
                            f"the exchange did not get under way: {sender.output[-300:]!r}")

            fd = os.open(path, os.O_RDWR)
            mapping = mmap.mmap(fd, SIZE, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
            os.close(fd)
            words = memoryview(mapping).cast("Q")  # one store per word; the segment is this host's order
            slots = slot_of(words, sender.process.pid), slot_of(words, listener.process.pid)
            test.assertNotIn(None, slots, "the nodes hold no slots of the segment")
            plan = plan_of(*slots)
            began = time.monotonic_ns()
            for n, (word, value, name) in enumerate(plan):
                if only and name not in only.split(","):
                    continue
                pause = began + n * WRITE_EVERY_NS - time.monotonic_ns()
                if pause > 0:
                    time.sleep(pause / 1e9)
                self.writes.append((time.monotonic_ns(), name, value, n))
                words[word] = value & (2**64 - 1)
            words.release()
            mapping.close()
            test.assertTrue(self.writes, "BUS_TIME_LIVE_WORDS names no word")

            def over():
                if sender.process.poll() is not None and listener.process.poll() is not None:
                    return True
                last = observer.data[-1] if observer.data else 0
                return len(observer.data) < FRAMES and time.time_ns() - last > STALLED_NS

            wait_until(over, 240)
            self.stalled = sender.process.poll() is None or listener.process.poll() is None
            ended_at = time.time_ns()
        finally:
            for node in (sender, listener):
                if node:
                    node.kill()
            self.dropped = observer.stop()
        self.codes = sender.finish(timeout=10)[0], listener.finish(timeout=10)[0]
        self.listener_out = listener.output
        offset = (offset_before + realtime_offset_ns()) // 2
        test.assertLess(abs(offset - offset_before), 5_000_000, "the wall clock was set during the run")

        self.times = sorted(t - offset for t in observer.data)  # as CLOCK_MONOTONIC
        self.gaps = gaps_of(self.times)
        if self.stalled and self.times:
            self.gaps.append((self.times[-1], ended_at - offset - self.times[-1]))
        self.first_write, self.last_write = self.writes[0][0], self.writes[-1][0]
        self.before = [t for t in self.times if t < self.first_write]
        test.assertTrue(self.before, "the observer heard no data frame before the writes")
        self.allowance = max(10_000_000, 2 * max((length for _, length in gaps_of(self.before)), default=0))
        self.bound = MAX_DELAY_NS + self.allowance
        self.pre_rate = rate_of([t for t in self.before if t >= self.before[0] + SETTLE_NS])
        self.after = [t for t in self.times if t >= self.last_write + SETTLE_NS]
        self.post_rate = rate_of(self.after)
        print(f"observer: {len(self.times)} data frames, {self.dropped} datagrams dropped; "
              f"{len(self.writes)} writes; bound {self.bound / 1e6:.1f} ms (allowance {self.allowance / 1e6:.1f} ms)")
        print(f"rate: {self.pre_rate:.0f} frames/s before the writes, {self.post_rate:.0f} after "
              f"({len(self.after)} frames)", flush=True)

    def check_exchange(self, test):
        with test.subTest("the exchange ends with every frame received or counted lost"):
            test.assertFalse(self.stalled, "the nodes never ended")
            test.assertEqual(self.codes, (0, 0))
            without_stop, received, _, drop = summary_of(self.listener_out)
            test.assertFalse(without_stop)
            test.assertEqual(received + drop, FRAMES)

    def check_gaps(self, test):
        with test.subTest("no gap between data frames longer than the bound"):
            test.assertEqual(self.dropped, 0, "the observer lost datagrams: its gaps measure nothing")
            late = [(start, length) for start, length in self.gaps
                    if start + length > self.first_write and length > self.bound]
            test.assertEqual([], [f"{length / 1e6:.1f} ms at +{(start - self.first_write) / 1e6:.0f} ms, after "
                                  + ", ".join(f"{name}={value:#x}" for at, name, value, _ in self.writes
                                              if start - self.bound <= at <= start + EARLY_NS)
                                  for start, length in late],
                             f"gaps over {self.bound / 1e6:.1f} ms after the first write")

    def check_rate(self, test):
        with test.subTest("the full rate once the writes stop"):
            test.assertGreater(len(self.after), 1000, "too few frames after the writes to measure a rate")
            # Against the same run before the writes; a lasting effect (a stall each window,
            # a node that keeps a slot) costs a half or more, while a loaded machine's
            # scheduling moves the rate by a tenth (90% under tools/load-tests).
            reference = min(BUS_FPS, self.pre_rate)
            test.assertGreaterEqual(self.post_rate, 0.8 * reference, f"{self.post_rate:.0f} frames/s after the "
                                    f"writes: {self.post_rate / reference:.1%} of {reference:.0f}")


def busiest(times, span_ns):
    """The most frames any span of `span_ns` holds."""
    most, first = 0, 0
    for last, at in enumerate(times):
        while at - times[first] >= span_ns:
            first += 1
        most = max(most, last - first + 1)
    return most


class LiveSegment(unittest.TestCase):
    def test_words_overwritten_under_an_exchange_never_stall_the_bus(self):
        seed = int(os.environ.get("BUS_TIME_LIVE_SEED", random.randrange(2**32)))
        print(f"\nseed {seed} (BUS_TIME_LIVE_SEED repeats it)", flush=True)
        rng = random.Random(seed)
        # To look at some words alone ("sender grantNs,hearer"), on the same schedule.
        run = Run(self, lambda sender, listener: plan_writes(sender, listener, rng),
                  os.environ.get("BUS_TIME_LIVE_WORDS"))
        print("longest gap begun from 17 ms before a word's write to 48 ms after the next write:")
        longest = {}
        for k, (at, name, _, n) in enumerate(run.writes):
            follows = run.writes[k + 1] if k + 1 < len(run.writes) else None
            end = follows[0] if follows and follows[3] == n + 1 else at + WRITE_EVERY_NS
            begun = [length for start, length in run.gaps if at - EARLY_NS <= start < end + MAX_DELAY_NS]
            longest[name] = max(longest.get(name, 0), max(begun, default=0))
        for name, worst in longest.items():
            print(f"  {name:20} {worst / 1e6:10.2f} ms{'  OVER' if worst > run.bound else ''}")
        sys.stdout.flush()
        run.check_exchange(self)
        run.check_gaps(self)
        run.check_rate(self)

    def test_every_slot_written_as_a_node_that_sends_for_ever_costs_nothing_after(self):
        """An owner that names no process and a time of asking far ahead, in every slot
        once: neither counts a node that sends, so the nodes book no wider window, and
        once the two live nodes put their own owners back the bus runs as before."""
        def plan(sender, listener):
            owners = [(HEADER.size + slot * MEMBER.size) // WORD + MEMBER_WORDS.index("owner")
                      for slot in range(MEMBERS)]
            booked = [(HEADER.size + slot * MEMBER.size) // WORD + MEMBER_WORDS.index("bookedNs")
                      for slot in range(MEMBERS)]
            return [(word, -1, "owner") for word in owners] + [(word, INT64_MAX, "bookedNs") for word in booked]

        run = Run(self, plan)
        after = [t for t in run.times if t >= run.last_write + SETTLE_NS]
        gaps_after = [length for start, length in gaps_of(after)]
        most = busiest(after, 20_000_000)
        print(f"after the writes: longest gap {max(gaps_after, default=0) / 1e6:.2f} ms, "
              f"at most {most} frames in 20 ms ({most / (BUS_FPS * 0.02):.0%} of the bus)", flush=True)
        run.check_exchange(self)
        run.check_gaps(self)
        run.check_rate(self)
        with self.subTest("no wider window after the writes: no gap a window of every slot makes, no burst"):
            self.assertLessEqual(max(gaps_after, default=0), run.allowance)
            # A node sends up to 1 ms ahead of its time: a span of 20 ms holds 21 ms of frames.
            self.assertLessEqual(most, BUS_FPS * 0.021 * 1.05)


if __name__ == "__main__":
    unittest.main()
