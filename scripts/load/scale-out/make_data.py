#!/usr/bin/env python3
"""Writes the scale-out demo's upstream files into DIR: a textured picture as
PPM for cwebp, a relay body of random bytes and a body that carries the WebP
marker but no valid container.

    make_data.py DIR SIZE
"""
import os
import sys

directory, size = sys.argv[1], int(sys.argv[2])
rows = []
for y in range(size):
    row = bytearray(size * 3)
    for x in range(size):
        # Gradients, rings and a checker texture: enough detail that the
        # conversion does real work in every row filter and in deflate.
        row[3 * x] = (x * 3 + (y * y >> 7)) & 255
        row[3 * x + 1] = ((x ^ y) + (x * y >> 9)) & 255
        row[3 * x + 2] = (((x - size // 2) ** 2 + (y - size // 2) ** 2) >> 6) & 255
    rows.append(bytes(row))
with open(os.path.join(directory, "picture.ppm"), "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (size, size))
    f.write(b"".join(rows))
with open(os.path.join(directory, "relay.bin"), "wb") as f:
    f.write(os.urandom(64 * 1024))
with open(os.path.join(directory, "broken.webp"), "wb") as f:
    f.write(b"RIFF\x20\x00\x00\x00WEBPVP8 \x10\x00\x00\x00" + b"\x00" * 20)
