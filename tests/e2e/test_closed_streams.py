"""A node started with stdout or stderr closed puts nothing on the bus but its frames:
what it prints must not go out through a socket that took the closed descriptor.
A recording node counts every datagram it hears; a bad one shows in its glob and
drop counters. Runs inside a private network namespace."""
import os
import subprocess
import unittest

from nodes import BURST, EMULATOR, MORVEK, environment, recorder, run_morvek, shared_time_path

LONG_IDLE_MS = 30000  # the recorders end on their count of frames
NOBODY = 65534


def run_closed(descriptor, args, timeout=60, **settings):
    """Runs the program with one descriptor closed (as `>&-` does); its exit code."""
    command = ["sh", "-c", f'exec "$@" {descriptor}>&-', "sh", *EMULATOR, MORVEK, *args]
    streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    del streams[("stdin", "stdout", "stderr")[descriptor]]
    return subprocess.run(command, timeout=timeout, env=environment(**settings), **streams).returncode


def counters(node):
    """The recorder's last line on stderr: its driver's counters."""
    return node.process.stderr.read().decode().strip().splitlines()[-1]


class ClosedStreams(unittest.TestCase):
    def test_a_monitor_with_stdout_closed_puts_no_line_on_the_bus(self):
        # Kernel time 1000 times faster: the monitor's 1000 empty waits, each ending in
        # a counters line, last 5 s; the frames of the burst would be lines too. A
        # second burst, once the monitor is gone, ends the recording.
        ours = recorder(count=512, idle_ms=LONG_IDLE_MS)
        monitor = subprocess.Popen(["sh", "-c", 'exec "$@" >&-', "sh", *EMULATOR, MORVEK, "-r"],
                                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=environment(KERNEL_TIME_SCALE="1000"))
        try:
            self.assertEqual(run_closed(1, ["-s"]), 0)
            self.assertEqual(monitor.wait(timeout=60), 0)
        finally:
            if monitor.poll() is None:
                monitor.kill()
                monitor.wait()
        self.assertEqual(run_morvek(["-s"])[0], 0)
        self.assertEqual(ours.finish(), BURST + BURST)
        self.assertEqual(counters(ours), "rx 512 del 512 glob 512 drop 0")

    def test_a_node_with_stderr_closed_puts_no_error_line_on_the_bus(self):
        # A bus time segment of another user is refused with a line on stderr, written
        # after the bus's sockets are open.
        path = shared_time_path()
        # Made under another name and renamed into place: a bus opening in a test beside
        # this one removes its user's unused segments, as this one is until it is chowned.
        made = os.path.join(os.path.dirname(path), f".closed-streams-{os.getpid()}")
        with open(made, "w"):
            pass
        try:
            os.chown(made, NOBODY, NOBODY)
        except PermissionError:
            os.remove(made)
            self.skipTest("needs root to give the segment to another user")
        os.rename(made, path)
        self.addCleanup(os.remove, path)
        code, _, err = run_morvek(["-s"])
        self.assertEqual(code, 0)
        self.assertIn(b": paced alone: ", err, "the node said nothing on stderr: the test shows nothing")
        self.assertEqual(os.stat(path).st_uid, NOBODY)

        # Its one datagram goes out before the frames, on the same socket.
        ours = recorder(count=256, idle_ms=LONG_IDLE_MS)
        self.assertEqual(run_closed(2, ["-s"]), 0)
        self.assertEqual(ours.finish(), BURST)
        self.assertEqual(counters(ours), "rx 256 del 256 glob 256 drop 0")


if __name__ == "__main__":
    unittest.main()
