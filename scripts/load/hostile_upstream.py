#!/usr/bin/env python3
"""The upstream of the hostile run and the files it serves.

  hostile_upstream.py serve DIR [LIFETIME_SECONDS]
      listens on every address of the run's private namespace, prints
      "port N", exits by itself after the lifetime.
  hostile_upstream.py watch [LIFETIME_SECONDS]
      a listener that must never be reached: listens on [::] (IPv4 too),
      prints "port N", then one line per connection it accepts.
  hostile_upstream.py fixtures DIR
      makes (once) the gzip bomb, the large lossy WebP and the 4096 x 4096
      conversion in DIR.

Paths (GET, keep-alive, one thread per connection):
  /relay/N      200, the N bytes of relayBody(N), image/x-relay (N at most 1 MiB)
  /stream/N     200, the first N bytes of the block stream, generated as sent,
                application/octet-stream: a body of any size that is never stored
  /gzip/NAME    200, the bytes of DIR/NAME with Content-Encoding: gzip
  /file/NAME    200, the bytes of DIR/NAME, image/webp for *.webp
  /padded/N/NAME 200, the bytes of DIR/NAME and then zeros up to N bytes in all,
                image/webp, with a Content-Length of N
  /trailers     200, chunked: a small body, then trailer lines without end
  /heldhead/... 200 and heldHeadBytes of header lines, then nothing, ever
  /silent/...   nothing at all, until the service closes
  /trickle      a status line that never ends, one byte every trickleSeconds
  /hop/N/S      after S seconds a redirect to /hop/N-1/S; /hop/0/S is /relay/64
  /redirect?to=URL  a redirect to URL
"""
import os
import random
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

blockSize = 1 << 20
# One block of noise, so that a relayed stream cannot be mistaken for another
# part of itself: each block of the stream is this one with its own index in
# its first eight bytes.
baseBlock = random.Random(15).randbytes(blockSize)
maxRelayBytes = blockSize
# The held fetches' requests carry 60 KiB URLs.
maxHeadBytes = 128 * 1024
# Larger than any bound a service puts on a response head, and so many held
# fetches at once that what a fetch keeps of it shows in the process's memory.
heldHeadBytes = 290 * 1024
trickleSeconds = 5
trailerBatchBytes = 64 * 1024
# One thread per connection: the held and silent floods open thousands.
wantedDescriptors = 16384

bombInflatedBytes = 1536 << 20
bombName = "bomb_1536MiB.gz"
webpSide = 16383
webpName = f"lossy_{webpSide}.webp"
# A textured square in one corner, the rest uniform grey: the texture keeps the
# PNG from being one colour, and the uniform rest keeps the first partition
# of a lossy frame this large under its 512 KiB ceiling (full texture overflows it).
webpPatchSide = 4096
# A picture that takes about a second to convert, textured all over.
convSide = 4096
convName = f"lossy_{convSide}.webp"


def streamBlock(index):
    return index.to_bytes(8, "little") + baseBlock[8:]


def relayBody(size):
    return (b"relay-%d;" % size * (size // 8 + 1))[:size]


def answerHead(status, contentType, length, extra=""):
    return (f"HTTP/1.1 {status} X\r\nContent-Type: {contentType}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()


fileCache = {}
fileCacheLock = threading.Lock()


def cachedFile(directory, name):
    if "/" in name or ".." in name:
        return None
    with fileCacheLock:
        if name not in fileCache:
            try:
                with open(os.path.join(directory, name), "rb") as f:
                    fileCache[name] = f.read()
            except OSError:
                return None
        return fileCache[name]


def numberAfter(path, prefix):
    try:
        return int(path[len(prefix):])
    except ValueError:
        return 0


def serveOne(sock, directory, path):
    if path.startswith("/relay/"):
        size = max(0, min(numberAfter(path, "/relay/"), maxRelayBytes))
        sock.sendall(answerHead(200, "image/x-relay", size) + relayBody(size))
    elif path.startswith("/stream/"):
        size = max(0, numberAfter(path, "/stream/"))
        sock.sendall(answerHead(200, "application/octet-stream", size))
        index = 0
        while size > 0:
            block = streamBlock(index)[:size]
            sock.sendall(block)
            size -= len(block)
            index += 1
    elif path.startswith("/gzip/") or path.startswith("/file/"):
        name = path[6:]
        data = cachedFile(directory, name)
        if data is None:
            body = b"no such file\n"
            sock.sendall(answerHead(404, "text/plain", len(body)) + body)
        elif path.startswith("/gzip/"):
            sock.sendall(answerHead(200, "application/octet-stream", len(data),
                                    "Content-Encoding: gzip\r\n") + data)
        else:
            kind = "image/webp" if name.endswith(".webp") else "application/octet-stream"
            sock.sendall(answerHead(200, kind, len(data)) + data)
    elif path.startswith("/padded/"):
        total, _, name = path[len("/padded/"):].partition("/")
        servePadded(sock, cachedFile(directory, name), int(total))
    elif path == "/trailers":
        serveTrailers(sock)
    elif path.startswith("/heldhead/"):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\n" + paddingHeaders(heldHeadBytes))
        holdUntilClosed(sock)
    elif path.startswith("/silent/"):
        holdUntilClosed(sock)
    elif path == "/trickle":
        serveTrickle(sock)
    elif path.startswith("/hop/"):
        hops, _, delay = path[len("/hop/"):].partition("/")
        time.sleep(float(delay))
        if int(hops) <= 0:
            serveOne(sock, directory, "/relay/64")
        else:
            sock.sendall(redirectHead(f"/hop/{int(hops) - 1}/{delay}"))
    elif path.startswith("/redirect?to="):
        sock.sendall(redirectHead(urllib.parse.unquote(path[len("/redirect?to="):])))
    else:
        body = b"unknown path\n"
        sock.sendall(answerHead(404, "text/plain", len(body)) + body)


def redirectHead(location):
    return (f"HTTP/1.1 302 Found\r\nLocation: {location}\r\n"
            f"Content-Length: 0\r\n\r\n").encode()


def paddingHeaders(total):
    line = b"X-Padding-%06d: " + b"p" * 1000 + b"\r\n"
    return b"".join(line % i for i in range(total // len(line % 0) + 1))


def holdUntilClosed(sock):
    sock.settimeout(None)
    while sock.recv(65536):
        pass


def servePadded(sock, data, total):
    if data is None:
        body = b"no such file\n"
        sock.sendall(answerHead(404, "text/plain", len(body)) + body)
        return
    total = max(total, len(data))
    sock.sendall(answerHead(200, "image/webp", total) + data)
    zeros = bytes(blockSize)
    left = total - len(data)
    while left > 0:
        sock.sendall(zeros[:min(left, blockSize)])
        left -= blockSize


def serveTrailers(sock):
    body = b"not a picture, only a body before its trailers\n"
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Transfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
                 + b"%x\r\n" % len(body) + body + b"\r\n0\r\n")
    line = b"X-Trailer-%08d: " + b"t" * 100 + b"\r\n"
    index = 0
    while True:
        batch = []
        for _ in range(trailerBatchBytes // len(line % 0)):
            batch.append(line % index)
            index += 1
        sock.sendall(b"".join(batch))


def serveTrickle(sock):
    for byte in b"HTTP/1.1 200 OK":
        sock.sendall(bytes([byte]))
        time.sleep(trickleSeconds)
    while True:
        sock.sendall(b"K")
        time.sleep(trickleSeconds)


def serveConnection(sock, directory):
    buffer = b""
    try:
        while True:
            while b"\r\n\r\n" not in buffer:
                if len(buffer) > maxHeadBytes:
                    return
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buffer += chunk
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            parts = head.split(b"\r\n", 1)[0].split(b" ")
            if len(parts) < 3:
                return
            target = parts[1].decode("latin-1")
            if not target.startswith("/redirect?"):
                target = target.split("?", 1)[0]
            serveOne(sock, directory, target)
    except (OSError, ValueError):
        pass
    finally:
        sock.close()


def raiseDescriptorLimit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wantedDescriptors:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, wantedDescriptors), hard))


def serve(directory, lifetime):
    raiseDescriptorLimit()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Every address of the namespace: the loopback flood reaches this
    # upstream at an address that is not loopback.
    listener.bind(("0.0.0.0", 0))
    listener.listen(4096)
    print(f"port {listener.getsockname()[1]}", flush=True)
    # A forgotten upstream still ends.
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serveConnection, args=(sock, directory), daemon=True).start()


def watch(lifetime):
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("::", 0))
    listener.listen(64)
    print(f"port {listener.getsockname()[1]}", flush=True)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    while True:
        sock, peer = listener.accept()
        sock.settimeout(1)
        try:
            first = sock.recv(200).split(b"\r\n", 1)[0]
        except OSError:
            first = b""
        print(f"reached from {peer[0]}: {first.decode('latin-1')!r}", flush=True)
        sock.close()


def makeBomb(path):
    # Deflate gives at most about 1030:1, so 1.5 GiB of zeros packs into 1.5 MiB.
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(16 << 20)
    with open(path + ".tmp", "wb") as f:
        for _ in range(bombInflatedBytes // len(zeros)):
            f.write(compressor.compress(zeros))
        f.write(compressor.flush())
    os.replace(path + ".tmp", path)


def writeTexturedPpm(ppm, side, patchSide):
    period = 2048
    ramp = bytearray()
    for t in range(patchSide + period):
        v = t % period
        ramp += bytes((v // 8, abs(v - 1024) // 4 % 256, 255 - v // 8))
    greyRest = b"\x80" * (3 * (side - patchSide))
    greyRow = b"\x80" * (3 * side)
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (side, side))
        for y in range(side):
            if y < patchSide:
                offset = 3 * (y % period)
                f.write(ramp[offset:offset + 3 * patchSide])
                f.write(greyRest)
            else:
                f.write(greyRow)


def encodeWebp(path, side, patchSide, options):
    ppm = path + ".ppm"
    try:
        writeTexturedPpm(ppm, side, patchSide)
        subprocess.run(["cwebp", "-quiet", *options, ppm, "-o", path + ".tmp"], check=True)
        os.replace(path + ".tmp", path)
    finally:
        for leftover in (ppm, path + ".tmp"):
            if os.path.exists(leftover):
                os.remove(leftover)


def makeWebp(path):
    # One segment and the full partition limit keep the first partition small.
    encodeWebp(path, webpSide, webpPatchSide, ["-q", "10", "-m", "0", "-segments", "1",
                                               "-partition_limit", "100", "-sns", "0", "-f", "0"])


def makeConversion(path):
    encodeWebp(path, convSide, convSide, ["-q", "75", "-m", "0"])


def fixtures(directory):
    os.makedirs(directory, exist_ok=True)
    for name, make in ((bombName, makeBomb), (webpName, makeWebp), (convName, makeConversion)):
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            make(path)
        print(f"{name}: {os.path.getsize(path)} bytes")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 900)
    elif len(sys.argv) >= 2 and sys.argv[1] == "watch":
        watch(float(sys.argv[2]) if len(sys.argv) > 2 else 900)
    elif len(sys.argv) == 3 and sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
