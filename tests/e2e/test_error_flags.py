"""What a node's faults and another node's reports do on a wire, with the real program:
another node's error frame moves no state of this one, each change of state comes in a
line of its own and in order, a receiver's error is met by every node, faults strike the
frames a filter and a schedule name, and acknowledgement that cannot be known still lets
two nodes run the exchange. Runs inside a private network namespace."""
import os
import re
import subprocess
import threading
import time
import unittest

import nodes
from nodes import Morvek, pycan_recorder, python_can_bus, run_morvek

READY = b"Ready to Receive....\n\r"
SUMMARY = re.compile(rb"\n\rReceived ([0-9]+) Err: ([0-9]+) ID:0x555")
STATUS = re.compile(rb"ERROR: Status: 0x([0-9a-f]+) ErrCnt 0x([0-9a-f]+), LastControllesStatus 0x([0-9a-f]+)\n\r")
FRAMES = 100000
# An error frame on the bus as a controller reports a bus error: protocol, bus error,
# counters; its status word.
REPORT_CLASS = 0x288
REPORT = 0x2880002
# What python-can sends: each class a controller reports of itself, with its details.
OTHERS_REPORTS = [(0x04, [0, 0x08, 0, 0, 0, 0, 0, 0]),  # controller: transmit warning
                  (0x40, [0] * 8),  # bus-off
                  (0x100, [0] * 8),  # restarted
                  (0x200, [0, 0, 0, 0, 0, 0, 16, 32])]  # counters


def statuses(out):
    return [(int(word, 16), int(counters, 16), int(state, 16)) for word, counters, state in STATUS.findall(out)]


def send_reports(bus):
    import can
    for error_class, data in OTHERS_REPORTS:
        bus.send(can.Message(arbitration_id=error_class, is_error_frame=True, dlc=8, data=data, is_extended_id=False))


def exchange(sender_faults=None, listener_faults=None, during=None, record=False):
    """The two nodes of an exchange, `during` run a second after the listener starts;
    returns the listener's output, and what python-can recorded of the bus."""
    observer = pycan_recorder(idle_s=5.0, errors_only=True) if record else None
    sender = Morvek(CANSDK_FAULTS=sender_faults)
    listener = None
    try:
        assert sender.wait_for(READY), "the sender did not start"
        time.sleep(1)
        listener = Morvek(CANSDK_FAULTS=listener_faults)
        if during:
            time.sleep(1)
            during()
        code, out = listener.finish(timeout=180)
        assert code == 0, out[-400:]
        assert sender.finish(timeout=60)[0] == 0
        return out, (observer.finish(timeout=60) if observer else [])
    finally:
        sender.kill()
        if listener:
            listener.kill()


def summary(out):
    found = SUMMARY.search(out)
    if not found:
        raise AssertionError(f"no summary in {out[-600:]!r}")
    return int(found.group(1)), int(found.group(2))


def reports(recorded):
    """The error frames python-can recorded: (class, data bytes)."""
    found = []
    for line in recorded:
        if line.startswith("ERROR "):
            ident, data = line[6:].split("#")
            found.append((int(ident, 16), bytes.fromhex(data)))
    return found


class AnotherNodesReport(unittest.TestCase):
    def test_a_monitor_takes_each_class_as_an_error_seen_and_no_state(self):
        for faults in (None, "rx:0"):
            with self.subTest(faults=faults):
                # Kernel time 100 times faster: a counters line after 50 ms without an event.
                monitor = Morvek(["-r"], CANSDK_FAULTS=faults, KERNEL_TIME_SCALE="100")
                try:
                    self.assertTrue(monitor.wait_for(READY))
                    with python_can_bus() as bus:
                        import can
                        send_reports(bus)
                        # Taken, every status line printed, before the frames come.
                        self.assertTrue(monitor.wait_for(b"[Glob:0x4]"), monitor.output)
                        for k in range(2):
                            bus.send(can.Message(arbitration_id=0x222, is_extended_id=False, data=[k]))
                        bus.send(can.Message(arbitration_id=0x555, is_extended_id=False, data=[0xFF]))
                    code, out = monitor.finish(timeout=60)
                finally:
                    monitor.kill()
                self.assertEqual(code, 0)
                seen = statuses(out)
                # Errors of one batch may share a word: their classes together, and no state's bit.
                classes = 0
                for word, _, _ in seen:
                    classes |= word >> 16
                self.assertEqual(classes, 0x344, [hex(word) for word, _, _ in seen])
                self.assertTrue(all(word & 0x70 == 0 and state == 0 for word, _, state in seen),
                                "no report moves the state")
                self.assertEqual(max(counters for _, counters, _ in seen), 4, "one error seen each, no counters taken")
                self.assertEqual(len(re.findall(rb"Messages: \d+ ID:0x222", out)), 2)
                self.assertIn(b"ID:0x555", out)

    def test_an_exchange_runs_to_its_end_whatever_another_node_reports(self):
        def others():
            with python_can_bus() as bus:
                send_reports(bus)

        for faults in (None, "ack,restart-ms:10"):
            with self.subTest(faults=faults):
                out, _ = exchange(faults, faults, during=others)
                self.assertEqual(summary(out), (FRAMES, 0))
                self.assertTrue(all(state == 0 for _, _, state in statuses(out)))


class ChangesOfState(unittest.TestCase):
    def test_a_node_driven_to_bus_off_shows_each_change_in_order(self):
        node = Morvek(CANSDK_FAULTS="bus-off:1")
        try:
            restarted = b"ERROR: Status: 0x1000002"
            self.assertTrue(node.wait_for(restarted), node.output)
        finally:
            node.kill()
        # The exchange prints its status lines through its deferred printer, whose lines
        # may come in any order: each change once (the driver's tests hold their order).
        changes = sorted(word & 0x70 for word, _, _ in statuses(node.output) if word & 0x70 or word >> 16 & 0x144)
        self.assertEqual(changes, [0, 0x10, 0x20, 0x40], statuses(node.output))
        self.assertIn(b"ERROR: Status: 0x1000002 ErrCnt 0x0, LastControllesStatus 0x0", node.output)


class ErrorsOnReception(unittest.TestCase):
    def test_a_receivers_errors_are_met_by_every_node_and_every_frame_arrives_once(self):
        out, recorded = exchange(None, "rx:0.05,seed:4", record=True)
        self.assertEqual(summary(out), (FRAMES, 0))
        seen = reports(recorded)
        # About 5% of the frames (5,000), each reported once by the listener as a stuff
        # error; python-can, a slower node, may miss some of them under load.
        self.assertGreater(len(seen), 1000)
        self.assertLess(len(seen), 7500)
        self.assertTrue(all(cls == REPORT_CLASS and data[2] == 0x04 for cls, data in seen), seen[:3])
        # The listener's own lines: its reports, its receive counter never far from 0.
        listener = statuses(out)
        self.assertTrue(listener and all(word == REPORT for word, _, _ in listener), listener[:3])
        self.assertTrue(all(state == 0 for _, _, state in listener))


class FaultsByFrame(unittest.TestCase):
    def test_an_identifier_filter_strikes_the_stop_frame_alone(self):
        out, recorded = exchange(None, "rx:1,id:0x555", record=True)
        self.assertEqual(summary(out), (FRAMES, 0), "the stop frame is still delivered, as its repetition")
        seen = reports(recorded)
        self.assertEqual(len(seen), 1, seen)
        cls, data = seen[0]
        self.assertEqual((cls, data[2], data[6], data[7]), (REPORT_CLASS, 0x04, 0, 1))

    def test_a_schedule_destroys_ten_frames_once_each(self):
        out, recorded = exchange("tx:1,id:0x222,after:1000,frames:10,errors:1", None, record=True)
        self.assertEqual(summary(out), (FRAMES, 0))
        seen = reports(recorded)
        # Each +8, each frame's repetition -1: the k-th report carries 7k + 1. python-can,
        # a slower node, may miss one under load (the listener's count below is exact);
        # none comes twice, out of order or with another count.
        counts = [data[6] for _, data in seen]
        expected = [7 * k + 1 for k in range(1, 11)]
        self.assertGreaterEqual(len(counts), 5, seen)
        self.assertTrue(set(counts) <= set(expected) and counts == sorted(set(counts)), counts)
        self.assertTrue(all(data[2] == 0x81 for _, data in seen), "bit errors, on transmission")
        self.assertEqual(max(counters for _, counters, _ in statuses(out)), 10, "the listener saw ten errors")


class UnknownReceivers(unittest.TestCase):
    def test_two_nodes_that_cannot_tell_who_receives_still_run_the_exchange(self):
        # /proc hidden by a tmpfs in a mount namespace of each node's own.
        hidden = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "hidden",
                  *nodes.EMULATOR, nodes.MORVEK]
        env = nodes.environment(CANSDK_FAULTS="ack")
        first = subprocess.Popen(hidden, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env)
        try:
            time.sleep(1)
            second = subprocess.run(hidden, stdin=subprocess.DEVNULL, capture_output=True, timeout=180, env=env)
            out, err = first.communicate(timeout=60)
        finally:
            first.kill()
        line = b"CANSDK: CAN1: ack: which nodes receive cannot be told (/proc/net/udp: No such file or directory)"
        self.assertIn(line, err)
        self.assertIn(line, second.stderr)
        self.assertEqual(summary(second.stdout + out)[0], FRAMES)


if __name__ == "__main__":
    unittest.main()
