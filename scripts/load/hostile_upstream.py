#!/usr/bin/env python3
"""The upstream of the hostile run and the files it serves.

  hostile_upstream.py serve DIR [LIFETIME_SECONDS]
      listens on 127.0.0.1, prints "port N", exits by itself after the lifetime.
  hostile_upstream.py fixtures DIR
      makes (once) the gzip bomb and the large lossy WebP in DIR.

Paths (GET, keep-alive, one thread per connection):
  /relay/N      200, the N bytes of relayBody(N), image/x-relay (N at most 1 MiB)
  /stream/N     200, the first N bytes of the block stream, generated as sent,
                application/octet-stream: a body of any size that is never stored
  /gzip/NAME    200, the bytes of DIR/NAME with Content-Encoding: gzip
  /file/NAME    200, the bytes of DIR/NAME, image/webp for *.webp
"""
import os
import random
import socket
import subprocess
import sys
import threading
import zlib

blockSize = 1 << 20
# One block of noise, so that a relayed stream cannot be mistaken for another
# part of itself: each block of the stream is this one with its own index in
# its first eight bytes.
baseBlock = random.Random(15).randbytes(blockSize)
maxRelayBytes = blockSize
maxHeadBytes = 64 * 1024

bombInflatedBytes = 1536 << 20
bombName = "bomb_1536MiB.gz"
webpSide = 16383
webpName = f"lossy_{webpSide}.webp"
# A textured square in one corner, the rest uniform grey: the texture keeps the
# PNG from being one colour, and the uniform rest keeps the first partition
# of a lossy frame this large under its 512 KiB ceiling (full texture overflows it).
webpPatchSide = 4096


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
    else:
        body = b"unknown path\n"
        sock.sendall(answerHead(404, "text/plain", len(body)) + body)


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
            serveOne(sock, directory, parts[1].decode("latin-1").split("?", 1)[0])
    except OSError:
        pass
    finally:
        sock.close()


def serve(directory, lifetime):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    print(f"port {listener.getsockname()[1]}", flush=True)
    # A forgotten upstream still ends.
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serveConnection, args=(sock, directory), daemon=True).start()


def makeBomb(path):
    # Deflate gives at most about 1030:1, so 1.5 GiB of zeros packs into 1.5 MiB.
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(16 << 20)
    with open(path + ".tmp", "wb") as f:
        for _ in range(bombInflatedBytes // len(zeros)):
            f.write(compressor.compress(zeros))
        f.write(compressor.flush())
    os.replace(path + ".tmp", path)


def makeWebp(path):
    period = 2048
    ramp = bytearray()
    for t in range(webpPatchSide + period):
        v = t % period
        ramp += bytes((v // 8, abs(v - 1024) // 4 % 256, 255 - v // 8))
    greyRest = b"\x80" * (3 * (webpSide - webpPatchSide))
    greyRow = b"\x80" * (3 * webpSide)
    ppm = path + ".ppm"
    try:
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (webpSide, webpSide))
            for y in range(webpSide):
                if y < webpPatchSide:
                    offset = 3 * (y % period)
                    f.write(ramp[offset:offset + 3 * webpPatchSide])
                    f.write(greyRest)
                else:
                    f.write(greyRow)
        # One segment and the full partition limit keep the first partition small.
        subprocess.run(["cwebp", "-quiet", "-q", "10", "-m", "0", "-segments", "1",
                        "-partition_limit", "100", "-sns", "0", "-f", "0", ppm,
                        "-o", path + ".tmp"], check=True)
        os.replace(path + ".tmp", path)
    finally:
        for leftover in (ppm, path + ".tmp"):
            if os.path.exists(leftover):
                os.remove(leftover)


def fixtures(directory):
    os.makedirs(directory, exist_ok=True)
    for name, make in ((bombName, makeBomb), (webpName, makeWebp)):
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            make(path)
        print(f"{name}: {os.path.getsize(path)} bytes")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 900)
    elif len(sys.argv) == 3 and sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
