#!/usr/bin/env python3
"""The clients of the hostile run that press on one resource for a while: many
fetches held at once, requests kept in flight, a slow reader, relays timed
beside the attack. Every one talks to 127.0.0.1 and ends by its own deadline;
REQUEST, TEXTS and the verdicts are those of hostile_client.py.

  hostile_pressure.py many PORT UPSTREAM_PORT TEXTS TIMEOUT COUNT URL_BYTES REQUEST
      COUNT copies of REQUEST at once, each PATH padded to a URL of URL_BYTES;
      one line per distinct outcome
  hostile_pressure.py loop PORT UPSTREAM_PORT TEXTS SECONDS COUNT REQUEST
      COUNT copies of REQUEST kept in flight for SECONDS (each sent again when
      answered); one line per distinct outcome
  hostile_pressure.py silent PORT UPSTREAM_PORT COUNT SECONDS
      COUNT connections that each ask for a fetch from a silent upstream and
      ask again on a new connection whenever the service cuts one
  hostile_pressure.py legit PORT UPSTREAM_PORT CLIENTS SECONDS
      CLIENTS clients sending small relays back to back; the relays answered
      and failed in each 10 s
  hostile_pressure.py slowread PORT UPSTREAM_PORT PATH BYTES_PER_SECOND SECONDS
      asks for PATH and reads its answer at BYTES_PER_SECOND for SECONDS
  hostile_pressure.py latency PORT UPSTREAM_PORT EVERY SECONDS
      a small relay every EVERY seconds; their median and 99th percentile
"""
import collections
import resource
import selectors
import signal
import socket
import statistics
import sys
import threading
import time

from hostile_client import (Capture, NoAnswer, askOnce, askOne, fixedTexts, imgRequest, mib,
                            parseRequest, probeRelayBytes, probeTimeoutSeconds, readAnswer, runAll,
                            upstreamHost)
from hostile_upstream import relayBody

# The silent and legitimate clients count in slices of this length.
bucketSeconds = 10
# A silent client that got no answer asks again after this long, so that the
# attack never pauses long on one connection.
silentConnectTimeoutSeconds = 5.0
# A request kept in flight that finds the service gone waits this long
# before it asks again.
refusedPauseSeconds = 0.5
# A client of many thousands needs as many descriptors.
wantedDescriptors = 16384


def raiseDescriptorLimit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wantedDescriptors:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, wantedDescriptors), hard))


def printGrouped(label, results):
    """One line per distinct (verdict, what) of many (verdict, what, seconds)."""
    groups = collections.defaultdict(list)
    for verdict, what, took in results:
        groups[(verdict, what)].append(took)
    for (verdict, what), times in sorted(groups.items(), key=lambda g: -len(g[1])):
        print(f"{verdict}\t{label}: {len(times)} of {len(results)}\t{what}, "
              f"in {min(times):.1f} to {max(times):.1f} s", flush=True)


def many(port, upstreamPort, texts, timeout, count, urlBytes, request):
    raiseDescriptorLimit()
    parsed = parseRequest(request)
    base = parsed[1]
    # The URL is padded in its path, which every copy of it carries.
    padding = max(0, urlBytes - len(f"http://{upstreamHost}:{upstreamPort}{base}"))
    path = base + "a" * padding
    out = [None] * count

    def one(i):
        out[i] = askOne(port, upstreamPort, texts, timeout, parsed, path)

    runAll([lambda i=i: one(i) for i in range(count)])
    printGrouped(parsed[0], out)


def loop(port, upstreamPort, texts, seconds, count, request):
    raiseDescriptorLimit()
    parsed = parseRequest(request)
    end = time.monotonic() + seconds
    results, lock = [], threading.Lock()

    def keepOne():
        while time.monotonic() < end:
            # An answer that would come after the end is not waited for.
            verdict, what, took = askOne(port, upstreamPort, texts,
                                         max(0.1, end - time.monotonic()), parsed)
            if time.monotonic() >= end and verdict == "WRONG":
                return
            with lock:
                results.append((verdict, what, took))
            if what.startswith("no answer: connect failed"):
                # A service that is gone is not asked again at full speed.
                time.sleep(refusedPauseSeconds)

    runAll([keepOne] * count)
    if results:
        printGrouped(parsed[0], results)
    else:
        print(f"info\t{parsed[0]}\tnone answered in {seconds:.0f} s", flush=True)


def silent(port, upstreamPort, count, seconds):
    """Holds COUNT fetches of a silent upstream, asking again whenever one is cut."""
    raiseDescriptorLimit()
    selector = selectors.DefaultSelector()
    request = imgRequest(upstreamPort, "/silent/held")
    opened = cut = answered = failed = 0
    end = time.monotonic() + seconds

    def openOne():
        nonlocal opened, failed
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            failed += 1
            return
        opened += 1
        selector.register(sock, selectors.EVENT_WRITE, [time.monotonic(), False])

    for _ in range(count):
        openOne()
    while time.monotonic() < end:
        for key, events in selector.select(timeout=0.2):
            sock, state = key.fileobj, key.data
            if not state[1]:
                try:
                    sock.send(request)
                    state[1] = True
                    selector.modify(sock, selectors.EVENT_READ, state)
                    continue
                except OSError:
                    pass
            else:
                # An answer (the fetch was cancelled) or a close: either way
                # the fetch is gone, and a new one takes its place.
                try:
                    answered += 1 if sock.recv(65536) else 0
                except OSError:
                    pass
            selector.unregister(sock)
            sock.close()
            cut += 1
            openOne()
        # Connects the service never accepted are tried again.
        now = time.monotonic()
        for key in list(selector.get_map().values()):
            if not key.data[1] and now - key.data[0] > silentConnectTimeoutSeconds:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                failed += 1
                openOne()
    held = len(selector.get_map())
    print(f"info\t{count} silent fetches\t{opened} connections opened, {cut} ended by the "
          f"service ({answered} of them with an answer), {failed} refused or never accepted, "
          f"{held} held at the end", flush=True)


def legit(port, upstreamPort, clients, seconds):
    """Small relays back to back, each client on one kept-alive connection as
    HTTP clients keep them (a new one only when the service closes it); prints
    the answered and failed per bucket."""
    expected = relayBody(probeRelayBytes)
    request = imgRequest(upstreamPort, f"/relay/{probeRelayBytes}")
    buckets = int(seconds // bucketSeconds)
    answered, failed, lock = [0] * buckets, [0] * buckets, threading.Lock()
    start = time.monotonic()
    end = start + buckets * bucketSeconds

    def one():
        sock = None
        while time.monotonic() < end:
            sent = time.monotonic()
            deadline = min(end, sent + probeTimeoutSeconds)
            check = Capture()
            try:
                if sock is None:
                    sock = socket.create_connection(
                        ("127.0.0.1", port), timeout=max(0.1, deadline - time.monotonic()))
                sock.sendall(request)
                status, headers, _ = readAnswer(sock, deadline, check.feed)
                ok = status == 200 and check.data == expected
                if headers.get("connection", "").lower() == "close":
                    sock.close()
                    sock = None
            except (NoAnswer, OSError):
                ok = False
                if sock is not None:
                    sock.close()
                    sock = None
            if not ok and time.monotonic() >= end:
                # Cut by the end of the run, not by the service.
                return
            index = min(buckets - 1, int((time.monotonic() - start) // bucketSeconds))
            with lock:
                (answered if ok else failed)[index] += 1
            if not ok:
                # A refused client does not spin.
                time.sleep(0.05)

    runAll([one] * clients)
    print("answered " + " ".join(map(str, answered)), flush=True)
    print("failed " + " ".join(map(str, failed)), flush=True)


def slowread(port, upstreamPort, path, rate, seconds):
    start = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError as error:
        print(f"WRONG\tslow reader\tconnect failed: {error}", flush=True)
        return
    # A small receive buffer, so that the service's writes wait for this reader.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.sendall(imgRequest(upstreamPort, path))
    got, ended = 0, "still open when the reader stopped"
    sock.settimeout(1)
    end = start + seconds
    while time.monotonic() < end:
        try:
            chunk = sock.recv(max(1, int(rate / 10)))
        except socket.timeout:
            continue
        except OSError:
            ended = "reset by the service"
            break
        if not chunk:
            ended = "closed by the service"
            break
        got += len(chunk)
        # Reads no faster than the rate.
        ahead = got / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    sock.close()
    print(f"info\tslow reader ({path} at {rate / 1024:.0f} KiB/s)\tread {mib(got)} in "
          f"{time.monotonic() - start:.0f} s, {ended}", flush=True)


def latency(port, upstreamPort, every, seconds):
    # The flood stops it when its work is done.
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    request = imgRequest(upstreamPort, f"/relay/{probeRelayBytes}")
    expected = relayBody(probeRelayBytes)
    latencies, failures, lock, threads = [], [0], threading.Lock(), []

    def one():
        start = time.monotonic()
        check = Capture()
        try:
            status, _, _ = askOnce(port, request, start + probeTimeoutSeconds, check)
            ok = status == 200 and check.data == expected
        except NoAnswer:
            ok = False
        with lock:
            if ok:
                latencies.append((time.monotonic() - start) * 1000)
            else:
                failures[0] += 1

    end = time.monotonic() + seconds
    while not stop.is_set() and time.monotonic() < end:
        thread = threading.Thread(target=one)
        thread.start()
        threads.append(thread)
        stop.wait(every)
    for thread in threads:
        thread.join()
    if not latencies:
        print("p50 - p99 - sent %d failed %d" % (len(threads), failures[0]), flush=True)
        return
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    print(f"p50 {statistics.median(ordered):.1f} p99 {p99:.1f} sent {len(threads)} "
          f"failed {failures[0]}", flush=True)


def main():
    args = sys.argv[1:]
    if args[:1] == ["many"] and len(args) == 8:
        many(int(args[1]), int(args[2]), fixedTexts(args[3]), float(args[4]), int(args[5]),
             int(args[6]), args[7])
    elif args[:1] == ["loop"] and len(args) == 7:
        loop(int(args[1]), int(args[2]), fixedTexts(args[3]), float(args[4]), int(args[5]), args[6])
    elif args[:1] == ["silent"] and len(args) == 5:
        silent(int(args[1]), int(args[2]), int(args[3]), float(args[4]))
    elif args[:1] == ["legit"] and len(args) == 5:
        legit(int(args[1]), int(args[2]), int(args[3]), float(args[4]))
    elif args[:1] == ["slowread"] and len(args) == 6:
        slowread(int(args[1]), int(args[2]), args[3], float(args[4]), float(args[5]))
    elif args[:1] == ["latency"] and len(args) == 5:
        latency(int(args[1]), int(args[2]), float(args[3]), float(args[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
