"""The commands that README.md and the man page show, taken from the documents and run
as a reader would run them: the virtual-bus ones here (in a private network
namespace), the board and vcan ones in the VM (tests/vm/scenarios/docs.sh), the build
ones by tools/run-tests itself. Every block of a document must be one of those."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import nodes  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCUMENTS = [os.path.join(SOURCE, "README.md"), os.path.join(SOURCE, "doc", "morvek.1")]
EXTRACTOR = os.path.join(SOURCE, "tests", "docs", "examples.awk")
VM_SCENARIO = os.path.join(SOURCE, "tests", "vm", "scenarios", "docs.sh")
CI_SCRIPTS = [os.path.join(SOURCE, p) for p in ("tools/demo", "tools/run-tests", ".ci/run")]

HOST = {"pycan-log", "pycan-replay", "multicast-route", "virtual-exchange", "man-exchange", "man-monitor",
        "faults-alone", "faults-monitor", "faults-schedule"}
VM = {"board", "can-utils", "vcan", "man-can0"}
CI = {"demo", "run-tests", "bench", "build", "package", "cross"}
# What the program prints, not commands; each is compared with a run below.
OUTPUT = {"output-frame", "output-counters", "output-fallback", "output-sender", "output-listener", "output-alone",
          "output-lossy", "output-status", "output-unacknowledged", "output-bus-off", "output-line-ends",
          "output-kinds"}

BURST = [f"222#{i:02X}" for i in range(256)]


def awk(*arguments):
    return subprocess.run(["awk", *arguments, "-f", EXTRACTOR, *DOCUMENTS], check=True,
                          capture_output=True, text=True).stdout


def example(name):
    lines = awk("-v", f"want={name}").splitlines()
    if not lines:
        raise AssertionError(f"no example {name} in the documents")
    return lines


class Reader:
    """A reader's shell: a directory holding build/morvek, morvek and sudo on PATH, and
    Debian's python3 (where python3-can lives) before any other."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.cwd = self._dir.name
        bin_dir = os.path.join(self.cwd, "bin")
        os.makedirs(os.path.join(self.cwd, "build"))
        os.makedirs(bin_dir)
        for path in (os.path.join(self.cwd, "build", "morvek"), os.path.join(bin_dir, "morvek")):
            self._script(path, " ".join([*nodes.EMULATOR, nodes.MORVEK]) + ' "$@"')
        self._script(os.path.join(bin_dir, "sudo"), '"$@"')  # the tests run as root
        # A reader sees python-can's lines as they come on a terminal; through a pipe
        # Python would hold them until it exits.
        self.env = nodes.environment(PATH=f"{bin_dir}:/usr/bin:/bin:/usr/sbin:/sbin", PYTHONUNBUFFERED="1")

    @staticmethod
    def _script(path, command):
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nexec {command}\n")
        os.chmod(path, 0o755)

    def start(self, line, stderr=subprocess.STDOUT):
        """One command in the background; exec, so that signals reach it and not a shell."""
        return subprocess.Popen(["sh", "-c", "exec " + line], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr)

    def run(self, line, timeout=120):
        done = subprocess.run(["sh", "-c", line], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
        return done.returncode, done.stdout + done.stderr

    def close(self):
        self._dir.cleanup()


def wait_for_output(process, text, timeout=20):
    """Reads the process's output until it holds `text`; returns what was read."""
    os.set_blocking(process.stdout.fileno(), False)
    seen = b""
    deadline = time.monotonic() + timeout
    while text not in seen and time.monotonic() < deadline:
        chunk = process.stdout.read()
        if chunk:
            seen += chunk
        elif process.poll() is not None:
            break
        else:
            time.sleep(0.05)
    return seen


def rest_of_output(process, seen, timeout=60):
    process.wait(timeout=timeout)
    os.set_blocking(process.stdout.fileno(), True)
    return seen + process.stdout.read()


def monitor_frames(output):
    """The frames a receive monitor printed, as ID#DATA of their first byte."""
    return [f"{int(i, 16):03X}#{d.upper()}" for i, d in
            re.findall(rb"Messages: \d+ ID:0x([0-9a-f]+) L:0x1 D:0x([0-9a-f]{2})", output)
            for i, d in [(i.decode(), d.decode())]]


class EveryBlockIsRun(unittest.TestCase):
    def test_every_block_is_tagged_and_has_a_runner(self):
        listing = awk().splitlines()
        untagged = [line for line in listing if line.endswith(" untagged")]
        self.assertEqual(untagged, [], "blocks no test runs")
        names = [line.split(" ", 1)[1] for line in listing]
        self.assertEqual(len(names), len(set(names)), "a name tags two blocks")
        self.assertEqual(set(names) - HOST - VM - CI - OUTPUT, set(), "tags no runner knows")
        self.assertEqual((HOST | VM | CI | OUTPUT) - set(names), set(), "runners of blocks that are gone")

    def test_board_blocks_are_run_in_the_vm(self):
        with open(VM_SCENARIO) as f:
            scenario = f.read()
        for name in sorted(VM):
            self.assertRegex(scenario, rf"(?m)^example {re.escape(name)}$")

    def test_build_blocks_are_what_ci_runs(self):
        # A line of a script runs the command as it stands, perhaps under a wrapper or
        # with its output checked.
        ci_lines = []
        for path in CI_SCRIPTS:
            with open(path) as f:
                ci_lines += [line.strip() for line in f]
        for name in sorted(CI):
            for line in example(name):
                command = line.strip()
                shown = re.compile(rf"(^|.* ){re.escape(command)}( \| .*)?$")
                run = [c for c in ci_lines if shown.match(c)]
                self.assertTrue(run, f"example {name}: `{command}` is not run by tools/demo, tools/run-tests or .ci/run")


class VirtualBusExamples(unittest.TestCase):
    def setUp(self):
        self.reader = Reader()
        self.addCleanup(self.reader.close)

    def record_burst(self, burst_line=None):
        """The logger example: python-can records what morvek -s sends (or `burst_line`)."""
        logger_line, example_burst = example("pycan-log")
        burst_line = burst_line or example_burst
        logger = self.reader.start(logger_line)
        try:
            self.assertIn(b"Connected to", wait_for_output(logger, b"Connected to"))
            time.sleep(0.5)  # joined the group after it said so
            code, out = self.reader.run(burst_line)
            self.assertEqual(code, 0, out)
            time.sleep(0.5)
        finally:
            logger.send_signal(signal.SIGINT)
            logger.wait(timeout=20)
            logger.stdout.close()
        with open(os.path.join(self.reader.cwd, "burst.log")) as f:
            return [line.split()[2] for line in f if line.strip()]

    def test_logger_records_the_send_burst_and_the_player_replays_it_frame_for_frame(self):
        self.assertEqual(self.record_burst(), BURST)
        monitor_line, player_line = example("pycan-replay")
        monitor = self.reader.start(monitor_line)
        try:
            seen = wait_for_output(monitor, b"Ready to Receive")
            self.assertIn(b"Ready to Receive", seen)
            code, out = self.reader.run(player_line)
            self.assertEqual(code, 0, out)
            seen += wait_for_output(monitor, b"D:0xff", timeout=20)
            self.assertEqual(monitor_frames(seen), BURST)
        finally:
            monitor.kill()
            monitor.wait()
            monitor.stdout.close()

    def test_a_schedule_destroys_the_frame_it_names_once(self):
        (line,) = example("faults-schedule")
        logged = self.record_burst("env " + line)
        self.assertEqual([frame for frame in logged if frame.startswith("222#")], BURST)
        errors = [i for i, frame in enumerate(logged) if not frame.startswith("222#")]
        self.assertEqual(len(errors), 1, logged[:8])
        self.assertEqual(errors[0], 4, "before the fifth frame, which goes again after it")
        # python-can's log writes every error frame as a bus error (CAN_ERR_FLAG | 0x80);
        # its data: a bit error on transmission, a place, the transmit counter 8.
        self.assertRegex(logged[4], r"^20000080#000081[0-9A-F]{2}00000800$")

    def test_multicast_route_lets_python_can_join(self):
        # A namespace of its own whose loopback is up but has no multicast route, as on
        # such a machine; after the example's two commands python-can hears itself.
        check = ("import can\n"
                 "with can.Bus(interface='udp_multicast', channel='239.74.163.2', port=43113) as a, \\\n"
                 "     can.Bus(interface='udp_multicast', channel='239.74.163.2', port=43113) as b:\n"
                 "    a.send(can.Message(arbitration_id=0x123, data=[7], is_extended_id=False))\n"
                 "    m = b.recv(5)\n"
                 "    print('heard', hex(m.arbitration_id) if m else None)\n")
        with open(os.path.join(self.reader.cwd, "check.py"), "w") as f:
            f.write(check)
        commands = " && ".join(example("multicast-route"))
        code, out = self.reader.run(f"unshare -n sh -c 'ip link set lo up && {commands} && python3 check.py'",
                                    timeout=60)
        self.assertEqual(code, 0, out)
        self.assertIn(b"heard 0x123", out)

    def test_man_page_exchange_runs_two_nodes_to_the_end(self):
        (line,) = example("man-exchange")
        code, out = self.reader.run(line, timeout=180)
        self.assertEqual(code, 0, out[-2000:])
        self.assertRegex(out, rb"Sent +100000 ")
        self.assertRegex(out, rb"Received +100000,")
        self.assertRegex(out, rb"\rReceived \d+ Err: 0 ")

    def test_output_examples_are_what_a_monitor_prints_after_a_burst(self):
        # Kernel time 100 times faster: the monitor's empty wait after the burst is 50 ms.
        (frame,), (counters,) = example("output-frame"), example("output-counters")
        monitor = self.reader.start("env KERNEL_TIME_SCALE=100 morvek -r")
        try:
            seen = wait_for_output(monitor, b"Ready to Receive")
            self.assertIn(b"Ready to Receive", seen)
            code, out = self.reader.run("morvek -s")
            self.assertEqual(code, 0, out)
            seen += wait_for_output(monitor, counters.encode(), timeout=20)
        finally:
            monitor.kill()
            monitor.wait()
            monitor.stdout.close()
        lines = seen.replace(b"\r", b"").split(b"\n")
        self.assertIn(frame.encode(), lines)
        self.assertIn(counters.encode(), lines)
        shown = example("output-line-ends")
        assert_line_ends(self, seen, [line for line in shown if from_a_monitor(line) or "Ready" in line])

    def test_man_page_monitor_ends_on_the_frame_from_python_can(self):
        code, out = self.reader.run("\n".join(example("man-monitor")), timeout=60)
        self.assertEqual(code, 0, out)
        self.assertIn(b"Ready to Receive", out)
        self.assertRegex(out, rb"Messages: 0 ID:0x555 L:0x0 ")


def prose(path):
    """A document's running text, its lines joined: Markdown as it stands, roff without
    its requests and escapes."""
    with open(path) as f:
        text = f.read()
    if path.endswith(".1"):
        text = "\n".join(line for line in text.splitlines() if not line.startswith("."))
        text = text.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
    return " ".join(text.split())


def escaped_line(line):
    """A line of the line-ends example, written in C's notation, as a pattern of bytes."""
    return pattern(line.replace("\\n", "\n").replace("\\r", "\r"))


def assert_line_ends(test, output, lines):
    text = output.decode("latin-1")
    for line in lines:
        test.assertRegex(text, escaped_line(line), f"the bytes of {line!r} are not the run's")


def from_a_monitor(line):
    return "Messages:" in line or "[Glob:0x100]" in line


def printed_lines(output):
    """The lines a terminal shows: the program ends lines with "\n\r"; blank ones left out,
    as the documents' blocks leave them out."""
    return [line for line in output.decode().replace("\r", "").split("\n") if line]


def pattern(line, numbers=False):
    """A line of an output example as a pattern: rates vary from run to run, and with
    numbers=True every count does."""
    variable = r"(?:\d+/sec|0x[0-9a-f]+|\d+)" if numbers else r"\d+/sec"
    parts = re.split(f"({variable})", line)
    return re.compile("".join(re.escape(p) if i % 2 == 0 else variable for i, p in enumerate(parts)))


class Node:
    """A process whose stdout is read as it comes and kept; its stderr apart."""

    def __init__(self, reader, line, env=""):
        self.process = reader.start(f"{env} {line}" if env else line, stderr=subprocess.PIPE)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.output = b""

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text not in self.output and time.monotonic() < deadline:
            chunk = self.process.stdout.read()
            if chunk:
                self.output += chunk
            elif self.process.poll() is not None:
                self.output += self.process.stdout.read() or b""
                break
            else:
                time.sleep(0.02)
        if text not in self.output:
            raise AssertionError(f"no {text!r} in {self.output[-1500:]!r}")

    def finish(self, timeout=120):
        self.process.wait(timeout=timeout)
        os.set_blocking(self.process.stdout.fileno(), True)
        self.output += self.process.stdout.read()
        return self.output, self.process.stderr.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class OutputExamples(unittest.TestCase):
    """The README's output examples against what the program prints on the virtual bus."""

    def setUp(self):
        self.reader = Reader()
        self.addCleanup(self.reader.close)
        self.fallback = [example("output-fallback")[1]]

    def node(self, line, env=""):
        node = Node(self.reader, line, env)
        self.addCleanup(node.close)
        return node

    def assertLinesMatch(self, printed, shown, numbers=False):
        self.assertEqual(len(printed), len(shown), "\n".join(printed))
        for got, want in zip(printed, shown):
            self.assertRegex(got, f"^{pattern(want, numbers).pattern}$")

    def test_the_fallback_line_comes_on_stderr_beside_the_banner(self):
        done = subprocess.run(["sh", "-c", "morvek -s"], cwd=self.reader.cwd, env=self.reader.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(printed_lines(done.stdout) + printed_lines(done.stderr), example("output-fallback"))

    def test_a_good_run_prints_what_the_readme_shows(self):
        first, second = example("virtual-exchange")
        sender = self.node(first)
        sender.wait_for(b"Ready to Receive")
        listener = self.node(second)
        sent, sender_errors = sender.finish()
        received, listener_errors = listener.finish()
        self.assertLinesMatch(printed_lines(sent), example("output-sender"))
        shown = example("output-listener")
        self.assertLinesMatch(printed_lines(received)[-len(shown):], shown)
        assert_line_ends(self, sent + received, [line for line in example("output-line-ends") if not from_a_monitor(line)])
        # The examples leave out stderr, which says no more than this.
        self.assertEqual(printed_lines(sender_errors), self.fallback)
        self.assertEqual(printed_lines(listener_errors), self.fallback)

    def test_a_node_alone_gives_up_after_its_waits(self):
        # Kernel time 100 times faster: the 100 waits of 5 s take 5 s.
        node = self.node("morvek -s -2", env="env KERNEL_TIME_SCALE=100")
        out, _ = node.finish(timeout=60)
        self.assertEqual(printed_lines(out), example("output-alone"))

    def test_a_listener_that_falls_behind_shows_its_losses_as_the_readme_does(self):
        sender = self.node("morvek")
        sender.wait_for(b"Ready to Receive")
        listener = self.node("morvek")
        listener.wait_for(b"Received  10000,")
        listener.process.send_signal(signal.SIGSTOP)
        try:
            # Stopped while 40000 frames go by: more than its socket and queue hold.
            sender.wait_for(b"Sent  55000 ", timeout=60)
        finally:
            listener.process.send_signal(signal.SIGCONT)
        sender.finish()
        received, _ = listener.finish()
        shown = example("output-lossy")
        lines = printed_lines(received)
        lines = lines[lines.index("Ready to Receive...."):]
        # Counts are padded to their width: as many blanks as they leave.
        kinds = [pattern(re.sub(" +", " ", line), numbers=True) for line in shown]
        for line in lines:
            self.assertTrue(any(k.fullmatch(re.sub(" +", " ", line)) for k in kinds),
                            f"a line the README does not show: {line}")
        self.assertIn("ERROR: Status: 0x1 ErrCnt 0x0, LastControllesStatus 0x0", lines)
        summary = re.fullmatch(r"Received (\d+) Err: (\d+) ID:0x555 .*", lines[-2])
        drop = re.fullmatch(r"No Message after Wait\.\[Glob:0x[0-9a-f]+\]\[Rx:0x[0-9a-f]+\]\[Del:0x[0-9a-f]+\]"
                            r"\[Drop:0x([0-9a-f]+)\]", lines[-1])
        self.assertTrue(summary and drop, lines[-2:])
        received, errors, dropped = int(summary.group(1)), int(summary.group(2)), int(drop.group(1), 16)
        self.assertEqual(received + dropped, 100000)
        self.assertGreater(dropped, 0)
        # A run of losses a multiple of 256 frames long breaks no order: with no error,
        # every run of them was one.
        self.assertTrue(errors > 0 or dropped % 256 == 0, f"{errors} errors, {dropped} dropped")

    def test_status_lines_of_a_monitor_are_what_the_readme_shows(self):
        # Kernel time 100 times faster: a counters line every 50 ms.
        monitor = self.node("morvek -r", env="env KERNEL_TIME_SCALE=100")
        monitor.wait_for(b"Ready to Receive")
        send = "import can; can.Bus(interface='udp_multicast', channel='239.74.163.2', port=43113).send({})"
        error_frame = "can.Message(arbitration_id=0x4, is_error_frame=True, dlc=8, data=[0, 8, 0, 0, 0, 0, 0, 0], is_extended_id=False)"
        code, out = self.reader.run(f'python3 -c "{send.format(error_frame)}"')
        self.assertEqual(code, 0, out)
        monitor.wait_for(b"[Glob:0x1]")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
            s.sendto(b"no frame", ("239.74.163.2", 43113))
        monitor.wait_for(b"[Drop:0x1]")
        code, out = self.reader.run(f'python3 -c "{send.format("can.Message(arbitration_id=0x555, is_extended_id=False)")}"')
        self.assertEqual(code, 0, out)
        printed, _ = monitor.finish(timeout=30)
        lines = printed_lines(printed)
        shown = example("output-status")
        lines = lines[lines.index(shown[0]):]
        # Each 50 ms wait prints the counters again, and one may come between a frame and
        # its status line: the status lines must come in the README's order, and so must
        # the counters, each once however often it was printed (the zero ones left out).
        zero = "No Message after Wait.[Glob:0x0][Rx:0x0][Del:0x0][Drop:0x0]"

        def events(ls):
            return [line for line in ls if not line.startswith("No Message after Wait.")]

        def counters(ls):
            seen = [line for line in ls if line.startswith("No Message after Wait.") and line != zero]
            return [line for i, line in enumerate(seen) if i == 0 or seen[i - 1] != line]

        self.assertEqual(events(lines), events(shown))
        self.assertEqual(counters(lines), counters(shown))

    def test_a_node_nobody_acknowledges_prints_what_the_readme_shows(self):
        (line,) = example("faults-alone")
        node = self.node("env " + line)  # the setting before the command, as a shell reads it
        shown = example("output-unacknowledged")
        node.wait_for(shown[-1].encode())
        lines = printed_lines(node.output)
        # The exchange prints its status lines through short-lived printer threads: lines
        # that come together may come in either order.
        self.assertEqual(sorted(lines[lines.index(shown[0]):]), sorted(shown))

    def test_a_monitor_that_starts_bus_off_prints_what_the_readme_shows(self):
        (line,) = example("faults-monitor")
        monitor = self.node("env " + line)
        shown = example("output-bus-off")
        monitor.wait_for(shown[2].encode())
        done = subprocess.run(["sh", "-c", "morvek -s"], cwd=self.reader.cwd, env=self.reader.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        monitor.wait_for(b"D:0xff")
        lines = printed_lines(monitor.output)
        start = lines.index(shown[0])
        self.assertEqual(lines[start:start + 3], shown[:3])
        self.assertRegex(lines[start + 3], f"^{pattern(shown[3], numbers=True).pattern}$")


    def test_a_monitor_ends_after_its_1000th_wait_as_the_documents_say(self):
        monitor = self.node("morvek -r")
        monitor.wait_for(b"Ready to Receive")
        for _ in range(4):  # 1024 frames, no 0x555
            code, out = self.reader.run("morvek -s")
            self.assertEqual(code, 0, out)
        # Its lines are more than a pipe holds: read them as they come, to its end.
        deadline = time.monotonic() + 60
        while monitor.process.poll() is None and time.monotonic() < deadline:
            monitor.output += monitor.process.stdout.read() or b""
            time.sleep(0.02)
        printed, _ = monitor.finish(timeout=10)
        self.assertEqual(len(re.findall(rb"Messages: \d+ ID:0x222 ", printed)), 1000)
        self.assertFalse(printed.endswith(b"\n") or printed.endswith(b"\r"), "it ends without a word")
        for document in DOCUMENTS:
            self.assertIn("and so does its 1000th wait", prose(document), document)
            self.assertIn("about 83 minutes", prose(document), document)

    def test_the_monitor_prints_frames_of_each_kind_as_the_readme_shows(self):
        monitor = self.node("morvek -r")
        monitor.wait_for(b"Ready to Receive")
        send = "import can, time; bus = can.Bus(interface='udp_multicast', channel='239.74.163.2', port=43113); "
        frames = ["can.Message(arbitration_id=0x1abcdef0, is_extended_id=True, data=[1, 2])",
                  "can.Message(arbitration_id=0x222, is_extended_id=True, data=[7])",
                  "can.Message(arbitration_id=0x123, is_extended_id=False, is_remote_frame=True, dlc=3)",
                  "can.Message(arbitration_id=0x555, is_extended_id=False, data=[0xFF])"]
        script = send + "; ".join(f"bus.send({f}); time.sleep(0.05)" for f in frames)
        code, out = self.reader.run(f'python3 -c "{script}"')
        self.assertEqual(code, 0, out)
        printed, _ = monitor.finish(timeout=30)
        lines = [line for line in printed_lines(printed) if line.startswith("Messages:")]
        self.assertEqual(lines[:3], example("output-kinds"))

    def test_with_loopback_down_the_line_is_the_readmes(self):
        # A network namespace of its own, as unshare -n makes it: lo down, no address.
        code, out = self.reader.run("unshare -n morvek -s")
        self.assertEqual(code, 0, out)
        (line,) = [line for line in out.decode().splitlines() if line.startswith("CANSDK:")]
        self.assertIn("interface lo is down (ip link set lo up)", line)
        self.assertIn(f"`{line}`", prose(DOCUMENTS[0]))

    def test_the_readme_and_the_man_page_state_shared_facts_alike(self):
        readme, manual = prose(DOCUMENTS[0]), prose(DOCUMENTS[1])
        for fact in ("Every count printed in hexadecimal is marked 0x: 0x100 is 256, 0x186a1 is 100001.",
                     "Rates and the counts of the exchange test are decimal.",
                     "within 8 minutes of the first",
                     "up to about 9 s after Ctrl+C",
                     "tr -d '\\r'"):
            self.assertIn(fact, readme)
            self.assertIn(fact, manual)
        for wrong in ("Every count is printed in hexadecimal", "within a few seconds",
                      "Lines end in a line feed followed by a carriage return"):
            self.assertNotIn(wrong, readme + manual)
        # python-can's own hop limit is 1: every call in the documents keeps frames here.
        for name in [line.split(" ", 1)[1] for line in awk().splitlines()]:
            block = "\n".join(example(name))
            if "can.logger" in block or "can.player" in block or "udp_multicast" in block:
                self.assertRegex(block, r"--hop-limit=0|hop_limit=0", name)


if __name__ == "__main__":
    unittest.main()
