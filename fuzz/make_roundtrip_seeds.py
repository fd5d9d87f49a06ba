#!/usr/bin/env python3
"""Writes the seed corpus of the roundtrip fuzz target (input layout in roundtrip_fuzzer.cc):
OLD material with a repeat count, then edit scripts of the kinds real updates make.
Usage: make_roundtrip_seeds.py OUTDIR"""
import random
import struct
import sys

out = sys.argv[1]
rng = random.Random(2026)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def seed(name, copies, material, edits, format10=False):
    data = bytes([copies - 1 | (0x80 if format10 else 0)]) + u16(len(material)) + material
    data += b"".join(edits)
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)


def text(n):
    words = [bytes(rng.randrange(256) for _ in range(rng.randrange(2, 12))) for _ in range(60)]
    b = b""
    while len(b) < n:
        b += rng.choice(words) + (b"\0" * rng.randrange(0, 20) if rng.random() < 0.2 else b"")
    return b[:n]


insert = lambda pos, data: bytes([0]) + u16(pos) + u16(len(data) - 1) + data
delete = lambda pos, n: bytes([1]) + u16(pos) + u16(n - 1)
copy = lambda src, n, dst: bytes([2]) + u16(src) + u16(n - 1) + u16(dst)
zeros = lambda pos, n: bytes([3]) + u16(pos) + u16(n - 1)
scatter = lambda pos, n, step: bytes([4]) + u16(pos) + u16(n - 1) + bytes([step - 1])
swap = lambda a, b, n: bytes([5]) + u16(a) + u16(b) + u16(n - 1)
rotate = lambda by: bytes([6]) + u16(by)
resize = lambda n, mult: bytes([7]) + u16(n) + bytes([mult - 1])

m = text(3000)
seed("insert-delete", 4, m, [insert(5000, text(300)), delete(9000, 700)])
seed("block-moves", 8, m, [swap(1000, 15000, 4000), copy(2000, 3000, 20000), rotate(777)])
seed("scattered", 6, m, [scatter(100, 12000, 17), insert(0, text(50))])
seed("scattered-format-1.0", 6, m, [scatter(100, 12000, 17), insert(0, text(50))], True)
seed("near-matches", 4, m, [insert(10, text(40)), scatter(60, 9000, 29), delete(7000, 30),
                            scatter(8000, 3000, 11)])
seed("zeros-and-growth", 3, m, [zeros(4000, 3000), resize(30000, 2)])
seed("shrink", 5, m, [resize(4000, 1)])
seed("empty-old", 1, b"", [insert(0, text(2000))])
seed("identical", 2, m, [])
seed("to-empty", 2, m, [resize(0, 1)])
