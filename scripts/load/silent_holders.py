#!/usr/bin/env python3
"""COUNT clients that each hold a fetch to a silent upstream and start another
as soon as theirs is cut: every answer or close is followed at once by a new
connection and the same request. Runs until SIGTERM or SECONDS, then prints
one line: the answers by status line, the connections closed without an
answer and the connections that could not be made.

  silent_holders.py PORT COUNT SECONDS BODY
"""
import asyncio
import collections
import signal
import sys

port, count, seconds, body = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
request = (f"POST /process HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
tally = collections.Counter()


async def holder(stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            tally["connect failed"] += 1
            await asyncio.sleep(0.05)
            continue
        try:
            writer.write(request)
            await writer.drain()
            line = await reader.readline()
            tally[line.decode(errors="replace").strip() or "closed unanswered"] += 1
        except OSError:
            tally["closed unanswered"] += 1
        finally:
            writer.close()


async def main():
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.call_later(seconds, stop.set)
    tasks = [asyncio.create_task(holder(stop)) for _ in range(count)]
    await stop.wait()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print("holders: " + ", ".join(f"{name}: {n}" for name, n in sorted(tally.items())), flush=True)


asyncio.run(main())
