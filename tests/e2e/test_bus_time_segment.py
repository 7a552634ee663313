"""A bus time segment with a corrupted word, held in use by this test as a node would
hold it: a send burst on that bus still ends, with every frame, and no sanitizer has
anything to say. How long a word can stall a node is bounded in
bus_time_segment_test; here the whole program meets the words. And where no segment
can be had, the node paces alone, says why in one line and sends its burst as ever.
Runs inside a private network namespace."""
import contextlib
import fcntl
import os
import struct
import subprocess
import time
import unittest

from nodes import BURST, EMULATOR, MORVEK, environment, pycan_recorder, recorder, run_morvek, shared_time_path
from test_closed_streams import LONG_IDLE_MS, NOBODY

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


def removed(path):
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)


def run_for(argv, timeout):
    """(exit code, stderr) of a command; the code is None when it was still running."""
    with subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=environment()) as process:
        try:
            err = process.communicate(timeout=timeout)[1]
        except subprocess.TimeoutExpired:
            process.kill()
            return None, process.communicate()[1]
        return process.returncode, err


def stopped(node):
    node.process.kill()
    node.finish(timeout=10)
    node.process.stdout.close()
    node.process.stderr.close()


@contextlib.contextmanager
def shm_full(test):
    """/dev/shm of a mount namespace of its own: a tmpfs of one page, filled."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        test.skipTest("needs root and unshare -m")
    yield ["unshare", "-m", "sh", "-c",
           'mount -t tmpfs -o size=4k tmpfs /dev/shm && head -c 4096 /dev/zero > /dev/shm/fill; exec "$@"', "sh"], None


@contextlib.contextmanager
def no_file_size(test):
    """No file may grow: the segment it creates cannot take its size."""
    with open(MORVEK, "rb") as binary:
        if b"__tsan_init" in binary.read():
            test.skipTest("ThreadSanitizer's runtime writes a file of its own at start")
    removed(shared_time_path())
    try:
        yield ["sh", "-c", 'ulimit -f 0; exec "$@"', "sh"], None
    finally:
        removed(shared_time_path())  # an empty segment is no one's


@contextlib.contextmanager
def held(test, owner=None):
    """An empty segment file under an exclusive lock of this test, of `owner` if given."""
    path = shared_time_path()
    # Locked under another name first: a node of a test beside this one removes its
    # user's segments that no lock holds.
    made = os.path.join(os.path.dirname(path), f".held-{os.getpid()}")
    fd = os.open(made, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        if owner is not None:
            try:
                os.fchown(fd, owner, owner)
            except PermissionError:
                test.skipTest("needs root to give the segment to another user")
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.rename(made, path)
        yield [], fd
    finally:
        os.close(fd)
        removed(made)
        removed(path)


class NoSegment(unittest.TestCase):
    def test_a_node_that_cannot_share_the_time_says_why_and_sends_its_burst(self):
        for what, place, reason in [
            ("/dev/shm full", shm_full, b": No space left on device"),
            ("no file may grow", no_file_size, b"File too large"),
            ("another user's file, locked", lambda test: held(test, NOBODY), b"belongs to another user"),
            ("this user's file, locked by another", held, b"locked"),
        ]:
            with self.subTest(what), place(self) as (prefix, fd):
                ours = pycan_recorder(count=256, idle_s=30)  # python-can: it makes no segment
                self.addCleanup(stopped, ours)
                code, err = run_for([*prefix, *EMULATOR, MORVEK, "-s"], 60)
                self.assertIsNotNone(code, f"still running after 60 s; stderr {err!r}")
                self.assertEqual(code, 0, err)
                said = [line for line in err.splitlines() if b"shared bus time" in line]
                self.assertEqual(len(said), 1, err)
                self.assertIn(b"paced alone: shared bus time ", said[0])
                self.assertIn(reason, said[0])
                for word in SANITIZERS:
                    self.assertNotIn(word, err)
                self.assertEqual(ours.finish(timeout=60), BURST)
                if fd is not None:  # still the file this test holds
                    self.assertEqual(os.stat(shared_time_path()).st_ino, os.fstat(fd).st_ino)


if __name__ == "__main__":
    unittest.main()
