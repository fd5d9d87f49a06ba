#!/usr/bin/env python3
"""Writes the application icon: one ICO file with 32-bit RGBA images of 256, 48 and 24 pixels.

The 256-pixel image is stored as PNG, as Windows expects for that size, the smaller ones as
uncompressed device-independent bitmaps. The picture is drawn from one formula of normalised
coordinates, so every size shows the same thing: a rounded blue square carrying a white patch.

Usage: make_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (256, 48, 24)


def pixel(x, y):
    """RGBA at normalised coordinates in [0, 1)."""
    # Rounded square with a 4 % margin.
    m, r = 0.04, 0.18
    dx = max(m + r - x, 0.0, x - (1 - m - r))
    dy = max(m + r - y, 0.0, y - (1 - m - r))
    if x < m or x > 1 - m or y < m or y > 1 - m or dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    # A white plaster laid diagonally, with a darker pad in its middle.
    u, v = (x + y - 1) / 1.4142, (x - y) / 1.4142
    if abs(u) < 0.13 and abs(v) < 0.36:
        if abs(u) < 0.09 and abs(v) < 0.11:
            return (200, 210, 225, 255)
        return (255, 255, 255, 255)
    return (30, 100, 200, 255)


def rows(size):
    """Top-down rows of RGBA tuples."""
    return [[pixel((i + 0.5) / size, (j + 0.5) / size) for i in range(size)] for j in range(size)]


def png(size):
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8 bits, RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def dib(size):
    # The height counts the colour image and the AND mask together; rows run bottom-up.
    mask_stride = ((size + 31) // 32) * 4
    colour = b"".join(bytes(c for (r, g, b, a) in row for c in (b, g, r, a)) for row in reversed(rows(size)))
    mask = bytes(mask_stride * size)  # all zero: the alpha channel decides
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colour) + len(mask), 0, 0,
                         0, 0)
    return header + colour + mask


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    images = [png(s) if s >= 256 else dib(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        side = size % 256  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
