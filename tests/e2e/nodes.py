"""Starting the program and other nodes on the virtual bus for end-to-end tests.
The paths come from the environment CTest sets: MORVEK, CAN_RECORDER, and for a
cross build TEST_EMULATOR, the words that run its programs."""
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
MORVEK = os.environ.get("MORVEK", "build/morvek")
CAN_RECORDER = os.environ.get("CAN_RECORDER", "build/tests/e2e/can_recorder")
EMULATOR = os.environ.get("TEST_EMULATOR", "").split()
PYTHON = "/usr/bin/python3"  # Debian's, where python3-can lives

BANNER = b"Morvek: CAN Test Application \n"
USAGE = (
    b" MORVEK.EXE ----------------------------------\n"
    b"Command line usage:\n"
    b" -2 : CanIndex CAN2:\n"
    b" -e : Use Extended Frames\n"
    b" -s : For send CAN message\n"
    b" -r : For receive CAN message\n"
    b" -b : For receive/transmit message\n"
    b" -xb: For x= (r or b) buffered    \n"
    b"----------------------------------------------\n"
)
OPEN_ERROR = b"Error ont CANOpenHandle\n"
BURST = [f"222#{k:02X}" for k in range(256)]  # what morvek -s sends, as a recorder prints it


def environment(**settings):
    env = dict(os.environ)
    for key, value in settings.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_morvek(args, timeout=60, **settings):
    """Runs the program to its end; returns (exit code, stdout bytes, stderr bytes)."""
    done = subprocess.run([*EMULATOR, MORVEK, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=environment(**settings))
    return done.returncode, done.stdout, done.stderr


class Node:
    """A recording node that prints one candump-style line per frame after "ready"."""

    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        first = self.process.stdout.readline()
        if first.strip() != b"ready":
            self.process.kill()
            raise RuntimeError(f"{argv[0]} did not start: {first!r} {self.process.stderr.read()!r}")
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.decode().strip())

    def finish(self, timeout=30):
        self.process.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return self.lines


def recorder(can2=False, count=None, idle_ms=3000, **settings):
    argv = [*EMULATOR, CAN_RECORDER, "--idle", str(idle_ms)]
    if can2:
        argv.append("--can2")
    if count is not None:
        argv += ["--count", str(count)]
    return Node(argv, env=environment(**settings))


def pycan_recorder(port=43113, count=None, idle_s=3.0, errors_only=False):
    argv = [PYTHON, os.path.join(HERE, "pycan_recorder.py"), "--port", str(port), "--idle", str(idle_s)]
    if count is not None:
        argv += ["--count", str(count)]
    if errors_only:
        argv.append("--errors-only")
    return Node(argv)


class Morvek:
    """The program running in the background, its output collected as it comes."""

    def __init__(self, args=(), **settings):
        self.process = subprocess.Popen([*EMULATOR, MORVEK, *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, env=environment(**settings))
        self._output = bytearray()
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            with self._changed:
                if not chunk:
                    self._changed.notify_all()
                    return
                self._output += chunk
                self._changed.notify_all()

    @property
    def output(self):
        with self._changed:
            return bytes(self._output)

    def wait_for(self, text, timeout=30):
        """Waits until the output holds `text`; False when it did not come."""
        with self._changed:
            return self._changed.wait_for(lambda: text in self._output or self.process.poll() is not None,
                                          timeout) and text in self._output

    def finish(self, timeout=120):
        """Waits for the end; returns (exit code, all output)."""
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout=10)
        self.process.stdout.close()
        return code, self.output

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=10)
        if not self.process.stdout.closed:
            self.process.stdout.close()


def python_can_bus(port=43113):
    import can
    return can.Bus(interface="udp_multicast", channel="239.74.163.2", port=port)


def shared_time_path(port=43113):
    """The bus time segment of this user on the default group, in this namespace."""
    space = "".join(c for c in os.readlink("/proc/self/ns/net") if c.isdigit())
    return f"/dev/shm/morvek-bus-time-u{os.geteuid()}-n{space}-239.74.163.2-{port}"
