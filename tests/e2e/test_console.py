"""What an operator sees when no procedure runs: banner, usage text and the open
error, byte for byte, and the exit code 0 on every path."""
import os
import subprocess
import tempfile
import time
import unittest

from nodes import BANNER, EMULATOR, MORVEK, OPEN_ERROR, USAGE, environment, run_morvek

FELL_BACK = b"CANSDK: CAN1: no can0 here: on the virtual bus udp:239.74.163.2:43113 (set CANSDK_CAN1 to choose)\n"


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

    def test_a_setting_is_shown_escaped_in_its_one_error_line(self):
        for variable, value, shown in [
                ("CANSDK_CAN1", "socketcan:a\nb", b"socketcan:a\\x0ab"),
                ("CANSDK_CAN1", "udp:\x1b[2J239.1.1.1:1", b"udp:\\x1b[2J239.1.1.1:1"),
                ("CANSDK_PACING", "on\rly", b"CANSDK_PACING=on\\x0dly"),
                ("CANSDK_UDP_TTL", "1\\2\t", b"CANSDK_UDP_TTL=1\\\\2\\x09")]:
            with self.subTest(variable=variable, value=value):
                code, out, err = run_morvek(["-s"], **{variable: value})
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER + OPEN_ERROR)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertTrue(err.endswith(b"\n"), err)
                self.assertIn(shown, err)
                self.assertFalse(any(byte < 0x20 for byte in err[:-1]), err)

    def test_a_long_touch_device_is_cut_in_its_error_line(self):
        code, out, err = run_morvek(["-s"], TOUCH_DEVICE="/" + "t" * 5000)
        self.assertEqual((code, out), (0, BANNER))
        self.assertIn(b"TOUCH: TOUCH_DEVICE=/" + b"t" * 199 + b"... (5001 bytes): File name too long: no touch screen\n",
                      err)

    def test_a_character_device_that_is_no_touch_screen_is_refused_and_costs_nothing(self):
        # /dev/zero read as records would never block: the reader would burn a core.
        with tempfile.TemporaryFile() as errors:
            node = subprocess.Popen([*EMULATOR, MORVEK], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=errors, env=environment(TOUCH_DEVICE="/dev/zero"))
            time.sleep(2)
            node.kill()
            _, _, usage = os.wait4(node.pid, 0)
            node.returncode = -9
            errors.seek(0)
            lines = errors.read().splitlines()
        self.assertLess(usage.ru_utime + usage.ru_stime, 0.5, "the program spun on the device")
        self.assertEqual(lines, [b"TOUCH: TOUCH_DEVICE=/dev/zero: a character device that is no input device (evdev): "
                                 b"no touch screen", FELL_BACK.strip()])

    def test_the_virtual_bus_taken_for_a_missing_port_is_said_once(self):
        # This machine has no can0: unset or empty, CAN1: falls back and says so; set,
        # it says nothing. What the program prints stays its own.
        for what, setting, said in (("unset", None, FELL_BACK), ("empty", "", FELL_BACK),
                                    ("set", "udp:239.74.163.2:43113", b"")):
            with self.subTest(what):
                code, out, err = run_morvek(["-s"], CANSDK_CAN1=setting)
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER)
                self.assertEqual(err, said)

if __name__ == "__main__":
    unittest.main()
