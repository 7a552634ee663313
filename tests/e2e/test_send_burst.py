"""The send burst on the virtual bus, as other nodes see it: our own recording node
and python-can. Runs inside a private network namespace."""
import unittest

from nodes import BANNER, BURST, pycan_recorder, recorder, run_morvek

EXTENDED_BURST = [f"00000222#{k:02X}" for k in range(256)]


class SendBurst(unittest.TestCase):
    def test_standard_burst_seen_by_python_can_and_by_our_node(self):
        python_can = pycan_recorder(count=256)
        ours = recorder(count=256)
        code, out, _ = run_morvek(["-s"])
        self.assertEqual((code, out), (0, BANNER))
        self.assertEqual(python_can.finish(), BURST)
        self.assertEqual(ours.finish(), BURST)

    def test_extended_burst(self):
        python_can = pycan_recorder(count=256)
        code, _, _ = run_morvek(["-es"])
        self.assertEqual(code, 0)
        self.assertEqual(python_can.finish(), EXTENDED_BURST)

    def test_controller_2_sends_on_its_own_bus_only(self):
        bus2 = pycan_recorder(port=43114, count=256)
        bus1 = recorder(idle_ms=1500)
        code, _, _ = run_morvek(["-2s"])
        self.assertEqual(code, 0)
        self.assertEqual(bus2.finish(), BURST)
        self.assertEqual(bus1.finish(), [])

    def test_receiving_node_counts_every_frame_and_loses_none(self):
        ours = recorder(count=256)
        run_morvek(["-s"])
        self.assertEqual(len(ours.finish()), 256)
        self.assertEqual(ours.process.stderr.read().decode().strip().splitlines()[-1], "rx 256 del 256 glob 256 drop 0")


if __name__ == "__main__":
    unittest.main()
