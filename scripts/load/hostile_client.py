#!/usr/bin/env python3
"""The clients of the hostile run; every one talks to 127.0.0.1 and ends by
its own deadline.

  hostile_client.py probe PORT UPSTREAM_PORT
      a small relay every half second until SIGTERM, then one summary line
  hostile_client.py bodies PORT TEXTS COUNT MIB TIMEOUT
      COUNT clients at once, each sending one JSON string of MIB MiB as its body
  hostile_client.py ask PORT UPSTREAM_PORT TEXTS TIMEOUT REQUEST...
      the requests at once; each REQUEST is LABEL@PATH@CHECK[@STATUS:TEXT][@<=SECONDS]
      with PATH a path on the upstream or a whole http:// URL, CHECK one of
      stream:N (the upstream's block stream, byte for byte), zeros:N (N zero
      bytes), relay:N (the upstream's /relay/N), png16:SIDE (a 16-bit PNG of
      SIDE x SIDE) or png:SIDE (a PNG of SIDE x SIDE, 8- or 16-bit),
      STATUS:TEXT the fixed error answers the request is expected to get
      (several joined by |), and SECONDS the time its answer must come within
  hostile_client.py idle PORT UPSTREAM_PORT COUNT HOLD SERVICE_PID
      COUNT connections that send nothing, held HOLD seconds, with one
      normal request sent among them

TEXTS is the header that holds the service's fixed error texts. Every hostile
request prints "VERDICT<TAB>LABEL<TAB>what came back", where VERDICT is
"expected" (the right answer or the named error), "fixed-error" (another of
the service's error answers) or "WRONG" (no answer, a cut answer, wrong bytes).
"""
import os
import re
import resource
import select
import signal
import socket
import statistics
import struct
import sys
import threading
import time

from hostile_upstream import blockSize, relayBody, streamBlock

probeEverySeconds = 0.5
# A probe slower than this counts as failed; the next one is already on its way.
probeTimeoutSeconds = 5.0
probeRelayBytes = 64
# A probe that is never stopped still ends.
probeLifetimeSeconds = 900
# After a closing answer, the service is given this long to close.
closeWaitSeconds = 3.0
# Error bodies are a line of text; more than this is not one of them.
errorCaptureBytes = 4096
# A normal request among idle connections that waits longer than this has
# been shut out.
normalRequestTimeoutSeconds = 30.0
# The loopback flood reaches the upstream at an address that is not loopback.
upstreamHost = os.environ.get("HOSTILE_UPSTREAM_HOST", "127.0.0.1")


class NoAnswer(Exception):
    pass


def fixedTexts(header):
    with open(header, encoding="utf-8") as f:
        return set(re.findall(r'constexpr\s+std::string_view\s+\w+\s*=\s*"([^"]*)"', f.read()))


def mib(count):
    return f"{count} B" if count < 65536 else f"{count / (1 << 20):.1f} MiB"


def recvBefore(sock, deadline, what):
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise NoAnswer(f"timed out {what}")
    sock.settimeout(remaining)
    try:
        return sock.recv(1 << 20)
    except socket.timeout:
        raise NoAnswer(f"timed out {what}") from None
    except ConnectionResetError:
        raise NoAnswer(f"reset {what}") from None


def readAnswer(sock, deadline, consume):
    """Reads one answer, handing its body to consume; returns (status, headers, length)."""
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        chunk = recvBefore(sock, deadline, "before an answer" if not buffer else "mid-head")
        if not chunk:
            raise NoAnswer("closed before an answer" if not buffer else "closed mid-head")
        buffer += chunk
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers["content-length"]) if "content-length" in headers else None
    got = 0
    while True:
        if rest:
            consume(rest)
            got += len(rest)
        if length is not None and got >= length:
            return status, headers, got
        rest = recvBefore(sock, deadline, f"after {mib(got)} of the answer")
        if not rest:
            if length is None:
                return status, headers, got
            raise NoAnswer(f"closed after {mib(got)} of {mib(length)} of the answer")


class Capture:
    """Keeps the start of a body, for error texts."""

    def __init__(self):
        self.data = b""

    def feed(self, chunk):
        if len(self.data) < errorCaptureBytes:
            self.data += chunk[:errorCaptureBytes - len(self.data)]


class StreamCheck(Capture):
    """Compares a body with a stream of blocks, as it arrives."""

    def __init__(self, total, block):
        super().__init__()
        self.total, self.block = total, block
        self.pending = bytearray()
        self.index = self.matched = 0
        self.firstDifference = None

    def feed(self, chunk):
        super().feed(chunk)
        self.pending += chunk
        while len(self.pending) >= blockSize:
            self.compare(blockSize)

    def compare(self, size):
        expected = self.block(self.index)[:size]
        if self.firstDifference is None and self.pending[:size] != expected:
            at = next(i for i in range(size) if i >= len(expected) or self.pending[i] != expected[i])
            self.firstDifference = self.matched + at
        del self.pending[:size]
        self.index += 1
        self.matched += size

    def result(self, headers, length):
        if self.pending:
            self.compare(len(self.pending))
        if self.firstDifference is not None:
            return False, f"differs from byte {self.firstDifference}"
        if length != self.total:
            return False, f"{length} bytes of {self.total}"
        return True, f"byte-exact, {mib(length)}"


class PngCheck(Capture):
    """Reads the signature and IHDR of a PNG and checks that it ends with IEND."""

    def __init__(self, side, depths=(16,)):
        super().__init__()
        self.side, self.depths = side, depths
        self.tail = b""

    def feed(self, chunk):
        super().feed(chunk)
        self.tail = (self.tail + chunk)[-12:]

    def result(self, headers, length):
        head = self.data
        if headers.get("content-type") != "image/png" or head[:8] != b"\x89PNG\r\n\x1a\n" \
                or head[12:16] != b"IHDR":
            return False, "not a PNG"
        width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
        problems = []
        if (width, height) != (self.side, self.side):
            problems.append(f"not {self.side} x {self.side}")
        if depth not in self.depths:
            problems.append(f"not {' or '.join(map(str, self.depths))}-bit")
        if self.tail[4:8] != b"IEND":
            problems.append("no IEND at the end")
        shape = f"PNG {width} x {height}, {depth}-bit, colour type {colour}, {mib(length)}"
        return not problems, ", ".join([shape] + problems)


def makeCheck(wanted):
    kind, _, value = wanted.partition(":")
    if kind == "stream":
        return StreamCheck(int(value), streamBlock)
    if kind == "zeros":
        zeros = bytes(blockSize)
        return StreamCheck(int(value), lambda _: zeros)
    if kind == "relay":
        return StreamCheck(int(value), lambda _: relayBody(int(value)))
    if kind == "png16":
        return PngCheck(int(value))
    if kind == "png":
        return PngCheck(int(value), (8, 16))
    raise SystemExit(f"unknown check {wanted}")


def judge(texts, status, headers, length, check, expectedError):
    """The verdict and the description of one complete answer."""
    if status == 200 and hasattr(check, "result"):
        ok, what = check.result(headers, length)
        return ("expected" if ok else "WRONG"), f"200, {what}"
    body = check.data
    text = body[:-1].decode("utf-8", "replace")
    if status >= 400 and body.endswith(b"\n") and text in texts and length == len(body):
        expected = expectedError.split("|") if expectedError else []
        verdict = "expected" if f"{status}:{text}" in expected else "fixed-error"
        return verdict, f'{status} "{text}"'
    return "WRONG", f"{status}, {length} bytes: {body[:60]!r}"


def postHead(length):
    return (f"POST /process HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def imgRequest(upstreamPort, path):
    url = path if path.startswith("http") else f"http://{upstreamHost}:{upstreamPort}{path}"
    body = f'{{"img":"{url}"}}'.encode()
    return postHead(len(body)) + body


def askOnce(port, request, deadline, check):
    """Sends one request; returns (status, headers, length) or raises NoAnswer."""
    try:
        sock = socket.create_connection(("127.0.0.1", port),
                                        timeout=max(0.1, deadline - time.monotonic()))
    except OSError as error:
        raise NoAnswer(f"connect failed: {error.strerror or error}") from None
    with sock:
        try:
            sock.sendall(request)
        except OSError:
            raise NoAnswer("reset while sending") from None
        return readAnswer(sock, deadline, check.feed)


def probe(port, upstreamPort):
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    request = imgRequest(upstreamPort, f"/relay/{probeRelayBytes}")
    expected = relayBody(probeRelayBytes)
    latencies, failures, lock, threads = [], {}, threading.Lock(), []

    def one():
        start = time.monotonic()
        check = Capture()
        try:
            status, _, _ = askOnce(port, request, start + probeTimeoutSeconds, check)
            reason = None if status == 200 and check.data == expected else f"answer {status}"
        except NoAnswer as error:
            reason = str(error)
        with lock:
            if reason is None:
                latencies.append((time.monotonic() - start) * 1000)
            else:
                failures[reason] = failures.get(reason, 0) + 1

    end = time.monotonic() + probeLifetimeSeconds
    while not stop.is_set() and time.monotonic() < end:
        thread = threading.Thread(target=one)
        thread.start()
        threads.append(thread)
        stop.wait(probeEverySeconds)
    for thread in threads:
        thread.join()
    failed = sum(failures.values())
    line = f"sent {len(threads)}, failed {failed}"
    if latencies:
        line += (f", min {min(latencies):.1f} ms, median {statistics.median(latencies):.1f} ms,"
                 f" max {max(latencies):.1f} ms")
    if failures:
        line += " (" + "; ".join(f"{n} {why}" for why, n in sorted(failures.items())) + ")"
    print(line, flush=True)


def sendBody(port, total, deadline):
    """Sends a body of one JSON string of `total` bytes of 'a', stopping when
    the service answers or closes; returns the socket and the bytes sent."""
    prefix, suffix = b'{"img":"http://x/', b'"}'
    filler = memoryview(b"a" * blockSize)
    length = len(prefix) + total + len(suffix)

    def pieces():
        yield memoryview(postHead(length) + prefix)
        left = total
        while left > 0:
            yield filler[:min(left, blockSize)]
            left -= blockSize
        yield memoryview(suffix)

    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setblocking(False)
    poller = select.poll()
    poller.register(sock, select.POLLIN | select.POLLOUT)
    sent, broken = 0, None
    for piece in pieces():
        while piece and broken is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return sock, sent, "timed out while sending"
            events = poller.poll(int(remaining * 1000) + 1)
            if not events:
                continue
            if events[0][1] & (select.POLLIN | select.POLLHUP | select.POLLERR):
                return sock, sent, None
            try:
                n = sock.send(piece)
            except BlockingIOError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                broken = "reset while sending"
                break
            piece = piece[n:]
            sent += n
        if broken:
            break
    return sock, sent, broken


def bodyClient(port, texts, total, timeout, out, index):
    deadline = time.monotonic() + timeout
    label = f"body {index + 1} ({mib(total)})"
    try:
        sock, sent, broken = sendBody(port, total, deadline)
    except OSError as error:
        out[index] = ("WRONG", label, f"connect failed: {error}")
        return
    with sock:
        sock.setblocking(True)
        check = Capture()
        try:
            status, headers, length = readAnswer(sock, deadline, check.feed)
        except NoAnswer as error:
            out[index] = ("WRONG", label, f"no answer ({broken or error}) after {mib(sent)} sent")
            return
        verdict, what = judge(texts, status, headers, length, check, "413:Request body too large")
        sock.settimeout(closeWaitSeconds)
        try:
            after = "then closed" if not sock.recv(1) else "then more bytes"
        except socket.timeout:
            after = f"left open after {closeWaitSeconds:.0f} s"
        except ConnectionResetError:
            after = "then reset"
        if verdict == "expected" and after == f"left open after {closeWaitSeconds:.0f} s":
            verdict = "fixed-error"
        out[index] = (verdict, label, f"{what}, {after}; {mib(sent)} sent before it")


def runAll(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def printOutcomes(outcomes):
    for verdict, label, what in outcomes:
        print(f"{verdict}\t{label}\t{what}", flush=True)


def bodies(port, texts, count, sizeMib, timeout):
    out = [None] * count
    runAll([lambda i=i: bodyClient(port, texts, sizeMib << 20, timeout, out, i)
            for i in range(count)])
    printOutcomes(out)


def parseRequest(request):
    """LABEL@PATH@CHECK[@STATUS:TEXT][@<=SECONDS] as (label, path, check, errors, bound)."""
    label, path, wanted, *rest = request.split("@")
    bound = next((float(r[2:]) for r in rest if r.startswith("<=")), None)
    errors = next((r for r in rest if not r.startswith("<=")), None)
    return label, path, wanted, errors, bound


def askOne(port, upstreamPort, texts, timeout, request, path=None):
    """Sends one parsed request; returns (verdict, what, seconds)."""
    label, ownPath, wanted, errors, bound = request
    check = makeCheck(wanted)
    start = time.monotonic()
    try:
        status, headers, length = askOnce(port, imgRequest(upstreamPort, path or ownPath),
                                          start + timeout, check)
    except NoAnswer as error:
        return "WRONG", f"no answer: {error}", time.monotonic() - start
    verdict, what = judge(texts, status, headers, length, check, errors)
    took = time.monotonic() - start
    if verdict != "WRONG" and bound is not None and took > bound:
        verdict, what = "MISSED", f"{what} (bound {bound:.0f} s)"
    return verdict, what, took


def askClient(port, upstreamPort, texts, timeout, request, out, index):
    parsed = parseRequest(request)
    verdict, what, took = askOne(port, upstreamPort, texts, timeout, parsed)
    out[index] = (verdict, parsed[0], f"{what}, in {took:.1f} s")


def ask(port, upstreamPort, texts, timeout, requests):
    out = [None] * len(requests)
    runAll([lambda i=i, s=s: askClient(port, upstreamPort, texts, timeout, s, out, i)
            for i, s in enumerate(requests)])
    printOutcomes(out)


def fdCount(pid):
    try:
        return str(len(os.listdir(f"/proc/{pid}/fd")))
    except OSError:
        return "-"


def idle(port, upstreamPort, count, hold, servicePid):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    sockets, refused = [], 0
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(5)
        try:
            sock.connect(("127.0.0.1", port))
            sockets.append(sock)
        except OSError:
            sock.close()
            refused += 1
    # Let the service accept what it can before the normal request joins the queue.
    time.sleep(2)
    heldFds = fdCount(servicePid)
    start = time.monotonic()
    check = makeCheck(f"relay:{probeRelayBytes}")
    try:
        status, headers, length = askOnce(port, imgRequest(upstreamPort, f"/relay/{probeRelayBytes}"),
                                          start + normalRequestTimeoutSeconds, check)
        verdict, what = judge(set(), status, headers, length, check, None)
        what += f", in {(time.monotonic() - start) * 1000:.1f} ms"
    except NoAnswer as error:
        verdict, what = "WRONG", f"no answer: {error}"
    poller = select.poll()
    byFd = {}
    for sock in sockets:
        poller.register(sock, select.POLLIN)
        byFd[sock.fileno()] = sock
    closed = answered = 0
    end = time.monotonic() + hold
    while byFd and time.monotonic() < end:
        for fd, _ in poller.poll(200):
            sock = byFd.pop(fd)
            poller.unregister(fd)
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if data:
                answered += 1
            else:
                closed += 1
    for sock in sockets:
        sock.close()
    print(f"info\t{count} idle connections\topened {len(sockets)} (refused {refused}); "
          f"the service held {heldFds} descriptors; in {hold:.0f} s it closed {closed} "
          f"and answered {answered}", flush=True)
    print(f"{verdict}\tnormal request among them\t{what}", flush=True)


def main():
    args = sys.argv[1:]
    if args[:1] == ["probe"] and len(args) == 3:
        probe(int(args[1]), int(args[2]))
    elif args[:1] == ["bodies"] and len(args) == 6:
        bodies(int(args[1]), fixedTexts(args[2]), int(args[3]), int(args[4]), float(args[5]))
    elif args[:1] == ["ask"] and len(args) >= 6:
        ask(int(args[1]), int(args[2]), fixedTexts(args[3]), float(args[4]), args[5:])
    elif args[:1] == ["idle"] and len(args) == 6:
        idle(int(args[1]), int(args[2]), int(args[3]), float(args[4]), args[5])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
