#!/usr/bin/env python3
"""A service manager's notification socket for the fleet view's end-to-end test.

    fleetview_notify.py SOCKET_PATH

Binds the datagram socket and prints each note received on one line (its line feeds
as "|"), for at most 120 s.
"""
import socket
import sys
import time


def main():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sys.argv[1])
    sock.settimeout(0.5)
    end = time.time() + 120
    while time.time() < end:
        try:
            note = sock.recv(4096)
        except socket.timeout:
            continue
        print(note.decode(errors="replace").replace("\n", "|"), flush=True)


if __name__ == "__main__":
    main()
