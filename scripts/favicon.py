#!/usr/bin/env python3
"""Draws the site's icon: a 128 x 128 RGBA PNG (8 bits per channel).

A rounded square with a dusk gradient, a sun and two mountain ridges: a small
picture for a site of pictures. The output depends on nothing but this file
(no fonts, no libraries beyond zlib), so every run writes the same bytes.

Usage: favicon.py OUTPUT.png
"""

import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # supersampling per axis, for smooth edges
RADIUS = 26.0


def inside_rounded_square(x, y):
    lo, hi = RADIUS, SIZE - RADIUS
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS**2


def ridge(x, peaks):
    """Height (y) of a ridge line through (x, y) peak points, linear between."""
    for (x0, y0), (x1, y1) in zip(peaks, peaks[1:]):
        if x0 <= x <= x1:
            t = (x - x0) / (x1 - x0)
            return y0 + t * (y1 - y0)
    return SIZE


BACK_RIDGE = [(-1, 92), (34, 58), (58, 80), (86, 50), (129, 86)]
FRONT_RIDGE = [(-1, 104), (28, 84), (64, 108), (100, 78), (129, 100)]


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def colour_at(x, y):
    """Colour (r, g, b) at a point inside the square."""
    if y >= ridge(x, FRONT_RIDGE):
        return (17, 24, 39)
    if y >= ridge(x, BACK_RIDGE):
        return (55, 65, 81)
    if (x - 84) ** 2 + (y - 40) ** 2 <= 15**2:
        return (253, 224, 71)
    return lerp((30, 41, 99), (244, 114, 82), y / SIZE)


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not inside_rounded_square(x, y):
                continue
            r, g, b = colour_at(x, y)
            acc[0] += r
            acc[1] += g
            acc[2] += b
            acc[3] += 1
    n = acc[3]
    if n == 0:
        return (0, 0, 0, 0)
    alpha = round(255 * n / SAMPLES**2)
    return (round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), alpha)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: favicon.py OUTPUT.png")
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)  # filter: none
        for px in range(SIZE):
            rows.extend(pixel(px, py))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
