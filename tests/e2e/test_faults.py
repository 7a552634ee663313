"""The exchange under faults: a listener stopped for two seconds, a sender killed, a
node that sends foreign frames, and Ctrl+C in each phase of a node. Every frame sent
to a listener is received or counted lost, and the summary and counters still print.
Runs inside a private network namespace."""
import re
import signal
import time
import unittest

import can

from nodes import Morvek, python_can_bus

READY = b"Ready to Receive....\n\r"
SUMMARY = re.compile(rb"\n\r(Terminated without Stop )?Received ([0-9]+) Err: ([0-9]+)")
COUNTERS = re.compile(rb"\n\rNo Message after Wait\.\[Glob:0x([0-9a-f]+)\]\[Rx:0x([0-9a-f]+)\]"
                      rb"\[Del:0x([0-9a-f]+)\]\[Drop:0x([0-9a-f]+)\]\n\r")
FRAMES = 100000


def summary_of(output):
    """(ended without stop, data frames received, sequence errors), and the Drop counter."""
    found = SUMMARY.search(output)
    counters = COUNTERS.findall(output)
    if not found or not counters:
        raise AssertionError(f"no summary and counters in {output[-600:]!r}")
    return bool(found.group(1)), int(found.group(2)), int(found.group(3)), int(counters[-1][3], 16)


class Pair:
    """A sender and a listener: the first node hears the second's start frames and sends."""

    def __init__(self, listener_settings=None):
        self.sender = Morvek()
        if not self.sender.wait_for(READY):
            self.sender.kill()
            raise AssertionError("the sender did not start")
        time.sleep(1)
        self.listener = Morvek(**(listener_settings or {}))

    def kill(self):
        self.sender.kill()
        self.listener.kill()


class Faults(unittest.TestCase):
    def test_a_listener_stopped_for_two_seconds_counts_every_frame_received_or_lost(self):
        pair = Pair()
        try:
            self.assertTrue(pair.listener.wait_for(b"Received  20000,", timeout=60))
            pair.listener.process.send_signal(signal.SIGSTOP)
            time.sleep(2)
            pair.listener.process.send_signal(signal.SIGCONT)
            code, out = pair.listener.finish(timeout=120)
            self.assertEqual(pair.sender.finish(timeout=60)[0], 0)
        finally:
            pair.kill()
        self.assertEqual(code, 0)
        without_stop, received, errors, drop = summary_of(out)
        self.assertFalse(without_stop)
        self.assertGreater(drop, 0, "two seconds of a full bus overflow the socket")
        self.assertEqual(received + drop, FRAMES)
        # Each sequence error is a run of lost frames; a run shows none where the first
        # frame after it holds a zero or it is a whole number of 256 frames.
        self.assertLessEqual(errors, drop)

    def test_a_killed_sender_leaves_the_listener_ending_without_stop_with_its_counters(self):
        # Kernel time 100 times faster: the listener gives up after its wait rounds soon.
        pair = Pair({"KERNEL_TIME_SCALE": "100"})
        try:
            self.assertTrue(pair.listener.wait_for(b"Received  20000,", timeout=60))
            pair.sender.process.kill()
            code, out = pair.listener.finish(timeout=120)
            _, sender_out = pair.sender.finish(timeout=10)
        finally:
            pair.kill()
        self.assertEqual(code, 0)
        without_stop, received, errors, drop = summary_of(out)
        self.assertTrue(without_stop, out[-600:])
        reported = [int(n) for n in re.findall(rb"Sent +([0-9]+) ", sender_out)]
        self.assertGreaterEqual(received, max(reported))
        self.assertLess(received, FRAMES)
        self.assertEqual((errors, drop), (0, 0))

    def test_foreign_frames_of_an_intruder_change_nothing_of_the_exchange(self):
        pair = Pair()
        try:
            with python_can_bus() as bus:
                self.assertTrue(pair.listener.wait_for(b"Received   5000,", timeout=60))
                for k in range(2000):
                    bus.send(can.Message(arbitration_id=0x333, is_extended_id=False, data=[k % 256]))
                    if k % 20 == 0:
                        time.sleep(0.002)
                code, out = pair.listener.finish(timeout=120)
            self.assertEqual(pair.sender.finish(timeout=60)[0], 0)
        finally:
            pair.kill()
        self.assertEqual(code, 0)
        self.assertEqual(summary_of(out), (False, FRAMES, 0, 0))
        self.assertIn(b"\n\rReceived 100000 Err: 0 ID:0x555 L:0x1 D:0xff", out)


class CtrlC(unittest.TestCase):
    def test_while_the_watcher_settles_it_ends_the_program_or_is_ignored(self):
        node = Morvek()
        try:
            self.assertTrue(node.wait_for(READY))
            node.process.send_signal(signal.SIGINT)
            try:
                code = node.process.wait(timeout=4)
            except Exception:  # ignored: the program lives on, and a later Ctrl+C is a touch
                code = None
            if code is None:
                node.process.send_signal(signal.SIGINT)
                code, out = node.finish(timeout=60)
                self.assertEqual(code, 0)
                self.assertIn(b"\n\rReceived 0 Err: 0 ", out)
            else:
                self.assertEqual(code, -signal.SIGINT)
        finally:
            node.kill()

    def test_after_the_summary_it_ends_the_program_as_usual(self):
        node = Morvek()
        try:
            self.assertTrue(node.wait_for(READY))
            time.sleep(3)  # armed
            node.process.send_signal(signal.SIGINT)
            self.assertTrue(node.wait_for(b"No Message after Wait"))
            node.process.send_signal(signal.SIGINT)  # in the end pause: the watcher has fired
            code, out = node.finish(timeout=30)
        finally:
            node.kill()
        self.assertEqual(code, -signal.SIGINT)
        self.assertIn(b"\n\rReceived 0 Err: 0 ", out)


if __name__ == "__main__":
    unittest.main()
