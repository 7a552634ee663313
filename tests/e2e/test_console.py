"""What an operator sees when no procedure runs: banner, usage text and the open
error, byte for byte, and the exit code 0 on every path."""
import unittest

from nodes import BANNER, OPEN_ERROR, USAGE, run_morvek


class ConsoleTexts(unittest.TestCase):
    def test_rejected_options_print_banner_and_usage(self):
        for option in ["-rs", "-x", "-b", "-xb", "s", "-3s", "-2", "-"]:
            with self.subTest(option=option):
                code, out, _ = run_morvek([option], CANSDK_CAN1="none", CANSDK_CAN2="none")
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER + USAGE)

    def test_missing_option_runs_the_default_on_controller_1(self):
        for args in [[], ["-s", "-2"]]:
            with self.subTest(args=args):
                code, out, err = run_morvek(args, CANSDK_CAN1="none")
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER + b"Missing argument test with Default\n" + USAGE + OPEN_ERROR)
                self.assertIn(b"CAN1", err)

    def test_open_failure_prints_one_line_and_exits_0(self):
        for option, settings in [("-s", {"CANSDK_CAN1": "none"}),
                                 ("-2r", {"CANSDK_CAN2": "none"}),
                                 ("-s", {"CANSDK_CAN1": "udp:10.1.2.3:43113"}),
                                 ("-s", {"CANSDK_CAN1": "udp:239.74.163.2:99999"}),
                                 ("-s", {"CANSDK_CAN1": "carrier-pigeon"})]:
            with self.subTest(option=option, settings=settings):
                code, out, err = run_morvek([option], **settings)
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER + OPEN_ERROR)
                self.assertEqual(len(err.splitlines()), 1, err)


if __name__ == "__main__":
    unittest.main()
