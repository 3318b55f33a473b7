#!/usr/bin/env python3
"""Opens COUNT connections to 127.0.0.1:PORT, sends one POST of BODY on each,
prints "held COUNT" and keeps them all open for at most SECONDS, then closes
them. Reports how many were answered meanwhile (there should be none when the
upstream never answers)."""
import select
import socket
import sys
import time

count, port, seconds, body = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
request = (f"POST /process HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    sockets.append(s)
print(f"held {len(sockets)}", flush=True)
answered = 0
deadline = time.monotonic() + seconds
while sockets and time.monotonic() < deadline:
    readable, _, _ = select.select(sockets, [], [], min(1.0, max(0.0, deadline - time.monotonic())))
    for s in readable:
        answered += 1
        sockets.remove(s)
        s.close()
for s in sockets:
    s.close()
print(f"answered while held {answered}", flush=True)
