#!/usr/bin/env python3
"""Draws the application icon and writes every bundle icon from it.

    python3 icons/make_icons.py

Writes 32x32.png, 128x128.png, 128x128@2x.png (the icon theme's sizes, which the executable also
carries as its window icon), icon.icns and icon.ico. Standard library only, so the icons can be
rebuilt anywhere; the outputs are committed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BACK_TOP = (32, 92, 110)
BACK_BOTTOM = (16, 44, 58)
MARK = (242, 196, 92)
RIM = (255, 255, 255)


def inside_rounded_square(x, y, radius):
    # x, y in [0, 1]; a square with rounded corners and a small margin.
    m = 0.04
    if x < m or x > 1 - m or y < m or y > 1 - m:
        return False
    cx = min(max(x, m + radius), 1 - m - radius)
    cy = min(max(y, m + radius), 1 - m - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_mark(x, y):
    # A bold "K": one upright and two arms meeting it a little above the middle.
    w = 0.085
    strokes = [
        (0.33, 0.22, 0.33, 0.78),
        (0.36, 0.54, 0.68, 0.22),
        (0.45, 0.46, 0.69, 0.78),
    ]
    return any(segment_distance(x, y, *s) <= w for s in strokes)


def sample(x, y):
    if not inside_rounded_square(x, y, 0.2):
        return (0, 0, 0, 0)
    if in_mark(x, y):
        return MARK + (255,)
    t = y
    r, g, b = (round(BACK_TOP[i] * (1 - t) + BACK_BOTTOM[i] * t) for i in range(3))
    if not inside_rounded_square((x - 0.5) / 0.94 + 0.5, (y - 0.5) / 0.94 + 0.5, 0.18):
        r, g, b = (round(c * 0.75 + RIM[i] * 0.25) for i, c in enumerate((r, g, b)))
    return (r, g, b, 255)


def render(size, grid=4):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(grid):
                for sx in range(grid):
                    r, g, b, a = sample((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = grid * grid
            alpha = acc[3] / n
            if alpha == 0:
                pixels += bytes(4)
            else:
                pixels += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)))
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory, blobs = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return header + directory + blobs


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    images = {size: render(size) for size in (16, 32, 64, 128, 256)}
    pngs = {size: png(size, rgba) for size, rgba in images.items()}
    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.icns", icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"icp6", pngs[64]),
                             (b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic13", pngs[256])]))
    write("icon.ico", ico([(16, pngs[16]), (32, pngs[32]), (64, pngs[64]), (128, pngs[128]), (256, pngs[256])]))


if __name__ == "__main__":
    main()
