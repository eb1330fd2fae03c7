#!/usr/bin/env python3
"""Holds N event streams of the viewer open at once, reading each, for the fleet view's
end-to-end test.

    fleetview_streams.py PORT N

Prints "codes C1 C2 200=A 503=B" once every stream has its status line (the status
codes seen, sorted, and how many of each of 200 and 503), then keeps reading the
streams served until they close or 90 s have passed.
"""
import selectors
import socket
import sys
import time


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    sel = selectors.DefaultSelector()
    codes = {}
    for i in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        sock.setblocking(False)
        sel.register(sock, selectors.EVENT_READ, [b"", i])
    end = time.time() + 90
    printed = False
    while time.time() < end and sel.get_map():
        for key, _ in sel.select(0.2):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                continue
            head, number = key.data
            if number not in codes:
                head += data
                key.data[0] = head
                if b"\r\n" in head:
                    codes[number] = head.split(b" ")[1].decode()
        if not printed and len(codes) == count:
            values = list(codes.values())
            print("codes", " ".join(sorted(set(values))), "200=%d" % values.count("200"),
                  "503=%d" % values.count("503"), flush=True)
            printed = True


if __name__ == "__main__":
    main()
