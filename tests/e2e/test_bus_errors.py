"""Faults asked for with CANSDK_FAULTS, with the real program: transmissions destroyed and
sent again, a node driven to bus-off and back, and acknowledgement only while another node
receives. Runs inside a private network namespace."""
import re
import threading
import time
import unittest

from nodes import Morvek, python_can_bus, run_morvek

READY = b"Ready to Receive....\n\r"
SUMMARY = re.compile(rb"\n\rReceived ([0-9]+) Err: ([0-9]+) ID:0x555")
DROP = re.compile(rb"\[Drop:0x([0-9a-f]+)\]\n\r")
COUNTERS = re.compile(rb"\[Glob:0x([0-9a-f]+)\]\[Rx:0x([0-9a-f]+)\]")
STATUS = re.compile(rb"ERROR: Status: 0x([0-9a-f]+) ErrCnt 0x([0-9a-f]+), LastControllesStatus 0x([0-9a-f]+)\n\r")
BUS_ERROR = 0x2880002  # an error frame of class CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT
FRAMES = 100000


def exchange(sender_faults, listener_faults=None):
    """A listening node that takes the sender role, and the node whose start frames it
    hears; returns the listener's output once both ended."""
    sender = Morvek(CANSDK_FAULTS=sender_faults)
    listener = None
    try:
        assert sender.wait_for(READY), "the sender did not start"
        time.sleep(1)
        listener = Morvek(CANSDK_FAULTS=listener_faults)
        code, out = listener.finish(timeout=180)
        assert code == 0, out[-400:]
        assert sender.finish(timeout=60)[0] == 0
        return out
    finally:
        sender.kill()
        if listener:
            listener.kill()


def received_errors_drop(out):
    found = SUMMARY.search(out)
    drops = DROP.findall(out)
    if not found or not drops:
        raise AssertionError(f"no summary and counters in {out[-600:]!r}")
    return int(found.group(1)), int(found.group(2)), int(drops[-1], 16)


def error_frames(out):
    """Frames the listener took that were no data frames: Glob counts both, Rx data only."""
    glob, rx = COUNTERS.findall(out)[-1]
    return int(glob, 16) - int(rx, 16)


def statuses(out):
    return [(int(word, 16), int(counters, 16), int(state, 16)) for word, counters, state in STATUS.findall(out)]


class BusErrors(unittest.TestCase):
    def test_destroyed_frames_are_sent_again_and_each_counts_once(self):
        out = exchange("tx:0.001,seed:11")
        self.assertEqual(received_errors_drop(out), (FRAMES, 0, 0))
        seen = statuses(out)
        self.assertTrue(seen, "the listener saw the sender's error frames")
        self.assertTrue(all(word == BUS_ERROR and state == 0 for word, _, state in seen), seen[:5])
        # Each error frame counts one receive error where no rules are asked for, about
        # one per thousand frames. (Deferred lines come in any order.)
        errors = error_frames(out)
        self.assertGreater(errors, 50)
        self.assertLess(errors, 200)
        self.assertEqual(max(counters for _, counters, _ in seen), errors)

    def test_a_sender_driven_to_bus_off_loses_one_frame_and_comes_back(self):
        out = exchange("bus-off:50000")
        received, errors, drop = received_errors_drop(out)
        self.assertEqual((received, errors, drop), (FRAMES - 1, 1, 0), "the frame sent at bus-off is lost")
        seen = statuses(out)
        self.assertTrue(seen and all(word == BUS_ERROR for word, _, _ in seen), seen)
        self.assertEqual(error_frames(out), 32, "32 transmit errors of +8 pass 255")
        self.assertEqual(max(counters for _, counters, _ in seen), 32)

    def test_a_node_leaving_bus_off_shows_each_state_in_order(self):
        monitor = Morvek(["-r"], CANSDK_FAULTS="bus-off:now,restart-ms:1000")
        try:
            restarted = b"ERROR: Status: 0x1000002 ErrCnt 0x0, LastControllesStatus 0x0\n\r"
            self.assertTrue(monitor.wait_for(restarted), monitor.output)
            code, _, _ = run_morvek(["-s"])
            self.assertEqual(code, 0)
            self.assertTrue(monitor.wait_for(b"D:0xff"))
        finally:
            monitor.kill()
        out = monitor.output
        self.assertIn(READY + b"\n\rERROR: Status: 0x400042 ErrCnt 0x1000000, LastControllesStatus 0x3\n\r"
                      b"\n\r" + restarted, out)
        self.assertEqual(len(re.findall(rb"Messages: [0-9]+ ID:0x222", out)), 256)

    def test_a_node_alone_is_not_acknowledged_until_another_receives(self):
        alone = Morvek(CANSDK_FAULTS="ack")
        other = None
        try:
            # Its start frames meet ACK errors: error-warning, then error-passive, each in a
            # line of its own, as a board's node alone on its bus; after a full queue's
            # wait they are given up.
            for change in (b"0x2240012", b"0x2240022"):
                self.assertTrue(alone.wait_for(b"ERROR: Status: " + change + b" ErrCnt 0x800000, LastControllesStatus 0x2\n\r"),
                                alone.output)
            self.assertTrue(alone.wait_for(b"ERROR: Status: 0x8 ErrCnt 0x800000, LastControllesStatus 0x2\n\r"),
                            alone.output)
            other = Morvek(CANSDK_FAULTS="ack")
            code, out = other.finish(timeout=180)
            self.assertEqual(alone.finish(timeout=60)[0], 0)
        finally:
            alone.kill()
            if other:
                other.kill()
        self.assertEqual(code, 0)
        self.assertEqual(received_errors_drop(out), (FRAMES, 0, 0))
        self.assertNotIn(b"ERROR", out, "a node that finds a receiver meets no ACK error")

    def test_python_can_acknowledges_and_records_the_error_frames(self):
        frames, errors = [], []
        with python_can_bus() as bus:
            done = threading.Event()

            def listen():
                while not done.is_set() or len(frames) < 256:
                    msg = bus.recv(timeout=5)
                    if msg is None:
                        return
                    (errors if msg.is_error_frame else frames).append(msg)

            listener = threading.Thread(target=listen)
            listener.start()
            code, _, _ = run_morvek(["-s"], CANSDK_FAULTS="ack,tx:0.05,seed:3")
            done.set()
            listener.join(timeout=30)
        self.assertEqual(code, 0)
        self.assertEqual([msg.data[0] for msg in frames], list(range(256)), "every frame once, in order")
        self.assertGreater(len(errors), 3)
        for msg in errors:
            self.assertEqual(msg.arbitration_id, 0x288, "protocol, bus error, counters")
            self.assertEqual(msg.dlc, 8)
            self.assertEqual(msg.data[2], 0x81, "a bit error, on transmission")
            # Not the recessive bits of 0x222's arbitration field, nor the CRC delimiter.
            self.assertIn(msg.data[3], (0x03, 0x02, 0x06, 0x05, 0x09, 0x0B, 0x0A, 0x08), "its place")
            self.assertGreaterEqual(msg.data[6], 8, "the sender's transmit counter after its +8")


if __name__ == "__main__":
    unittest.main()
