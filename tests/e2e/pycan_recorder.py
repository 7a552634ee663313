"""python-can as a second node: listens on the virtual bus and prints every frame it
sees as candump does ("ERROR CLASS#DATA" for an error frame; with --errors-only, those
alone), "ready" once it listens; ends after --count frames or --idle seconds without one."""
import argparse
import socket
import sys

import can

# python-can falls behind a stream on a loaded machine: a large receive buffer lets it
# catch up rather than lose datagrams (python-can has no setting for it).
RECEIVE_BUFFER = 64 << 20


def enlarge_receive_buffer(bus):
    sock = getattr(getattr(bus, "_multicast", None), "_socket", None)
    if sock is None:
        return
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, RECEIVE_BUFFER)  # SO_RCVBUFFORCE, as root
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=43113)
    parser.add_argument("--group", default="239.74.163.2")
    parser.add_argument("--count", type=int, default=-1)
    parser.add_argument("--idle", type=float, default=3.0)
    parser.add_argument("--errors-only", action="store_true")
    args = parser.parse_args()

    with can.Bus(interface="udp_multicast", channel=args.group, port=args.port) as bus:
        enlarge_receive_buffer(bus)
        print("ready", flush=True)
        frames = 0
        while args.count < 0 or frames < args.count:
            msg = bus.recv(timeout=args.idle)
            if msg is None:
                break
            if msg.is_error_frame:
                print(f"ERROR {msg.arbitration_id:03X}#{bytes(msg.data).hex().upper()}", flush=True)
                continue
            frames += 1
            if args.errors_only:
                continue
            ident = f"{msg.arbitration_id:08X}" if msg.is_extended_id else f"{msg.arbitration_id:03X}"
            print(f"{ident}#{bytes(msg.data).hex().upper()}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
