"""A bus time segment with a corrupted word, held in use by this test as a node would
hold it: a send burst on that bus still ends, with every frame, and no sanitizer has
anything to say. How long a word can stall a node is bounded in bus_time_test; here
the whole program meets the words. Runs inside a private network namespace."""
import fcntl
import os
import struct
import time
import unittest

from nodes import BURST, recorder, run_morvek, shared_time_path
from test_closed_streams import LONG_IDLE_MS

MAGIC = 0x6D6F727662757333  # "morvbus3"
MEMBERS = 32
HEADER = struct.Struct("<QqQQ")  # magic, bus end, hearer lease, tickets
MEMBER = struct.Struct("<QQqqI4xq")  # owner, bid, length, grant, bell, last asked
SIZE = HEADER.size + MEMBERS * MEMBER.size
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
GONE = 0x3FFFFF << 16  # a pid above any pid_max
SANITIZERS = (b"runtime error", b"AddressSanitizer", b"ThreadSanitizer", b"LeakSanitizer")


def layout(busy=0, hearer=0, tickets=0, stranger=None, magic=MAGIC, fill=None):
    """The segment's bytes; `stranger` is (owner, bid, length, grant) of the last slot."""
    if fill is not None:
        return struct.pack("<Q", magic) + bytes([fill]) * (SIZE - 8)
    members = [(0, 0, 0, 0, 0, 0)] * MEMBERS
    if stranger:
        members[-1] = (*stranger, 0, 0)
    return HEADER.pack(magic, busy, hearer, tickets) + b"".join(MEMBER.pack(*m) for m in members)


def cases():
    now = time.monotonic_ns()
    return [
        ("the bus busy for 10 s", layout(busy=now + 10_000_000_000), b""),
        ("the bus busy for ever", layout(busy=INT64_MAX), b""),
        ("the bus free since the start of time", layout(busy=INT64_MIN), b""),
        ("a best bid of a node that is gone, endless", layout(stranger=(GONE, 1, INT64_MAX, -2)), b""),
        ("a best bid of no process, negative length", layout(stranger=(1 << 63, 1, INT64_MIN, -2)), b""),
        ("a best bid claimed by no node", layout(stranger=(GONE, 1 << 31 | 1, 100_000, -2)), b""),
        ("a hearer lease far ahead", layout(hearer=2**64 - 1), b""),
        ("tickets about to wrap", layout(tickets=2**32 - 2), b""),
        ("every word set", layout(fill=0xFF), b""),
        ("no magic and garbage", layout(magic=0, fill=0x5A), b"failed its checks: reset"),
    ]


class CorruptedSegment(unittest.TestCase):
    def test_a_burst_on_a_corrupted_segment_ends_with_every_frame(self):
        for what, data, line in cases():
            with self.subTest(what):
                path = shared_time_path()
                fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
                self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
                try:
                    fcntl.flock(fd, fcntl.LOCK_SH)  # in use: neither removed nor taken for new
                    os.ftruncate(fd, SIZE)
                    os.pwrite(fd, data, 0)
                    ours = recorder(count=256, idle_ms=LONG_IDLE_MS)
                    code, _, err = run_morvek(["-s"])
                    self.assertEqual(code, 0, err)
                    self.assertEqual(ours.finish(), BURST)
                    said = err + ours.process.stderr.read()  # the recorder, first on the bus, resets
                    for word in SANITIZERS:
                        self.assertNotIn(word, said)
                    if line:
                        self.assertEqual(said.count(line), 1, said)
                    else:
                        self.assertNotIn(b"shared bus time", said)
                finally:
                    os.close(fd)
                    os.remove(path)


if __name__ == "__main__":
    unittest.main()
