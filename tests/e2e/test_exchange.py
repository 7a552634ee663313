"""The exchange test and the receive monitor on the virtual bus, against each other and
against python-can. Runs inside a private network namespace."""
import re
import signal
import socket
import time
import unittest

import can
from can.interfaces.udp_multicast.utils import pack_message

from nodes import BANNER, USAGE, Morvek, python_can_bus

DEFAULT_START = BANNER + b"Missing argument test with Default\n" + USAGE
READY = b"Ready to Receive....\n\r"
ZEROS = b" 0x00" * 7


def counters_lines(output):
    return re.findall(rb"\n\rNo Message after Wait\.\[Glob:0x[0-9a-f]+\]\[Rx:0x[0-9a-f]+\]"
                      rb"\[Del:0x[0-9a-f]+\]\[Drop:0x([0-9a-f]+)\]\n\r", output)


class Exchange(unittest.TestCase):
    def test_two_nodes_run_the_whole_exchange(self):
        first = Morvek()
        try:
            self.assertTrue(first.wait_for(READY))
            time.sleep(1)
            second = Morvek()
            code2, out2 = second.finish(timeout=180)
            code1, out1 = first.finish(timeout=60)
        finally:
            first.kill()
        self.assertEqual((code1, code2), (0, 0))
        # the first node hears the second's start frames and sends
        self.assertIn(READY + b"Sending 100000 Messages\n\r", out1)
        # the first report also takes the second start frame, still waiting since the first
        sent = re.findall(rb"Sent +([0-9]+) \([0-9]+/sec\) Last Received ID 0x( 111| 222)\n", out1)
        self.assertEqual([int(n) for n, _ in sent], list(range(5000, 100001, 5000)))
        rates = re.findall(rb"Received +([0-9]+),\( *[0-9]+/sec\) Errors +0\n", out2)
        self.assertEqual(sorted(int(r) for r in rates), list(range(5000, 100001, 5000)))
        self.assertIn(b"\n\rReceived 100000 Err: 0 ID:0x555 L:0x1 D:0xff" + ZEROS, out2)
        self.assertEqual(counters_lines(out1), [b"0"])
        self.assertEqual(counters_lines(out2), [b"0"])

    def test_ctrl_c_stops_a_listener_with_its_summary(self):
        node = Morvek()
        try:
            self.assertTrue(node.wait_for(READY))
            time.sleep(3)  # the touch watcher arms within two seconds
            node.process.send_signal(signal.SIGINT)
            code, out = node.finish(timeout=60)
        finally:
            node.kill()
        self.assertEqual(code, 0)
        self.assertRegex(out, re.escape(DEFAULT_START + READY) + rb"(\*[0-9]+\*)*" +
                         re.escape(b"\n\rReceived 0 Err: 0 ID:0x0 L:0x0 D:0x00" + ZEROS +
                                   b"\n\rNo Message after Wait.[Glob:0x0][Rx:0x0][Del:0x0][Drop:0x0]\n\r") + b"$")

    def test_ctrl_c_ends_the_receive_monitor_as_usual(self):
        node = Morvek(["-r"])
        try:
            self.assertTrue(node.wait_for(READY))
            node.process.send_signal(signal.SIGINT)
            code, _ = node.finish(timeout=30)
        finally:
            node.kill()
        self.assertEqual(code, -signal.SIGINT)

    def test_python_can_sequence_with_gaps_counts_errors(self):
        with python_can_bus() as bus:
            node = Morvek()
            try:
                self.assertTrue(node.wait_for(READY))
                seen = [bus.recv(timeout=10), bus.recv(timeout=10)]
                self.assertEqual([m.arbitration_id for m in seen], [0x112, 0x111])
                # 1..1000 without 100, 500..509 and 256 (sequence byte 0: its loss shows at 257)
                sent = [k for k in range(1, 1001) if k != 100 and not 500 <= k <= 509 and k != 256]
                for k in sent:
                    bus.send(can.Message(arbitration_id=0x222, is_extended_id=False, data=[k % 256]))
                    if k % 50 == 0:
                        time.sleep(0.005)
                bus.send(can.Message(arbitration_id=0x555, is_extended_id=False, data=[0xFF]))
                code, out = node.finish(timeout=60)
            finally:
                node.kill()
        self.assertEqual(code, 0)
        self.assertIn(b"\n\rReceived %d Err: 3 ID:0x555 L:0x1 D:0xff" % len(sent) + ZEROS, out)


class MonitorAgainstPythonCan(unittest.TestCase):
    def test_monitor_prints_frames_of_python_can_byte_for_byte(self):
        frames = [can.Message(arbitration_id=0x100 + n, is_extended_id=False, data=list(range(0x10, 0x10 + n)))
                  for n in range(9)]
        frames += [can.Message(arbitration_id=0x1ABCDE0 + n, is_extended_id=True, data=[0xA0 + n] * n)
                   for n in (0, 3, 8)]
        error = can.Message(arbitration_id=0x4, is_error_frame=True, dlc=8, data=bytes(8))
        stop = can.Message(arbitration_id=0x555, is_extended_id=True, data=[0xFF])

        expected = BANNER + READY
        for msg in frames + [stop]:
            data = bytes(msg.data) + bytes(8 - len(msg.data))
            line = b"\n\rMessages: 0 ID:0x%x L:0x%x D:" % (msg.arbitration_id, len(msg.data))
            line += b" ".join(b"0x%02x" % byte for byte in data)
            if msg is stop:
                expected += b"\n\rERROR: Status: 0x40002 ErrCnt 0x1, LastControllesStatus 0x0\n\r"
            expected += line

        node = Morvek(["-r"])
        try:
            with python_can_bus() as bus:
                self.assertTrue(node.wait_for(READY))
                for msg in frames + [error, stop]:
                    bus.send(msg)
                    time.sleep(0.05)  # one frame waiting at a time: each line shows 0 waiting
                code, out = node.finish(timeout=30)
        finally:
            node.kill()
        self.assertEqual(code, 0)
        self.assertEqual(out, expected)

    def test_a_unicast_datagram_to_the_bus_port_never_reaches_the_monitor(self):
        # python-can's own datagram of a stop frame, sent to 127.0.0.1 instead of the group.
        stop = can.Message(arbitration_id=0x555, is_extended_id=False, data=[0xFF])
        node = Morvek(["-r"])
        try:
            with python_can_bus() as bus:
                self.assertTrue(node.wait_for(READY))
                datagram = pack_message(stop)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as unicast:
                    unicast.sendto(datagram, ("127.0.0.1", 43113))
                self.assertFalse(node.wait_for(b"ID:0x555", timeout=1), "the unicast datagram was taken as a frame")
                bus.send(stop)  # the same frame on the bus ends it
                code, out = node.finish(timeout=30)
        finally:
            node.kill()
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER + READY + b"\n\rMessages: 0 ID:0x555 L:0x1 D:0xff" + b" 0x00" * 7)


if __name__ == "__main__":
    unittest.main()
