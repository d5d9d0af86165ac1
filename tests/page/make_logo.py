#!/usr/bin/env python3
"""Draws ui/logo.png: a gold "K" on a warm dark rounded tile, 128 x 128 RGBA.

Run from anywhere: python3 tests/page/make_logo.py. Only the standard library is used (zlib + struct),
so the picture is reproducible byte for byte.
"""
import math
import pathlib
import struct
import zlib

SIZE = 128
SAMPLES = 4  # per axis, for smooth edges

TILE_TOP = (0x4a, 0x37, 0x26)
TILE_BOTTOM = (0x1d, 0x15, 0x10)
RIM = (0xd6, 0xaa, 0x5c)
GOLD_LIGHT = (0xf0, 0xc4, 0x6a)
GOLD_DARK = (0xb5, 0x84, 0x3a)


def rounded_box_distance(x, y, half, radius):
    """Signed distance from (x, y) to a rounded square centred on the origin."""
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(px, py, ax, ay, bx, by):
    abx, aby = bx - ax, by - ay
    t = ((px - ax) * abx + (py - ay) * aby) / (abx * abx + aby * aby)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * abx), py - (ay + t * aby))


# The letter K as three thick strokes, in pixel coordinates.
STROKES = [
    ((44, 30), (44, 98), 9.0),   # stem
    ((48, 66), (86, 30), 8.0),   # upper arm
    ((58, 57), (88, 98), 8.5),   # leg
]


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def shade(x, y):
    """Colour and coverage (0..1) of one sample point."""
    d_tile = rounded_box_distance(x - 64, y - 64, 62, 26)
    if d_tile > 0:
        return (0, 0, 0), 0.0
    colour = mix(TILE_TOP, TILE_BOTTOM, y / SIZE)
    if d_tile > -3.0:  # thin gold rim
        colour = mix(colour, RIM, 0.85)
    d_letter = min(segment_distance(x, y, *a, *b) - w for a, b, w in STROKES)
    if d_letter <= 0:
        colour = mix(GOLD_LIGHT, GOLD_DARK, (y - 28) / 72)
    elif d_letter < 2.5:  # soft dark halo keeps the letter crisp on the rim
        colour = mix(colour, TILE_BOTTOM, 0.5 * (1 - d_letter / 2.5))
    return colour, 1.0


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type None
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            cover = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c, a = shade(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    cover += a
                    for i in range(3):
                        acc[i] += c[i] * a
            n = SAMPLES * SAMPLES
            alpha = cover / n
            rgb = [int(round(acc[i] / cover)) if cover else 0 for i in range(3)]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    # 8 bits per channel, colour type 6 (RGBA), no interlace.
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    target = pathlib.Path(__file__).resolve().parents[2] / "ui" / "logo.png"
    target.write_bytes(png(render()))
    print(f"wrote {target}")
