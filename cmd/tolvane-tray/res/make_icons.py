#!/usr/bin/env python3
"""Draws the tray's badges and writes them as ICO files.

A round badge with a gear behind two opposed diagonal arrows: orange when phones can reach the
computer (online.ico), grey otherwise (offline.ico). Each ICO holds ten PNG-compressed 32-bit
RGBA images, 16 to 256 pixels square. The program's "APP" icon group uses online.ico.

Shapes are signed distance functions in a square of side 2 centred on the origin (y grows
downwards), so every size is drawn from the same description and edges are anti-aliased by the
distance of each pixel centre to the edge. Only the standard library is used.

    make_icons.py OUTDIR            writes OUTDIR/online.ico and OUTDIR/offline.ico
    make_icons.py OUTDIR --png      also writes OUTDIR/online-256.png etc. for every size
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)

# Badge colours, top and bottom of the gradient.
ORANGE = ((0xFF, 0xA5, 0x3A), (0xE8, 0x6A, 0x0C))
GREY = ((0xA4, 0xAA, 0xB1), (0x76, 0x7C, 0x84))


# ---- Geometry ----------------------------------------------------------------------------

def circle(px, py, r):
    return math.hypot(px, py) - r


def box(px, py, hx, hy):
    """An axis-aligned box with half-sides hx, hy centred on the origin."""
    dx = abs(px) - hx
    dy = abs(py) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0)


def polygon(px, py, pts):
    """Exact distance to a simple polygon, negative inside."""
    d = float("inf")
    sign = 1.0
    n = len(pts)
    j = n - 1
    for i in range(n):
        xi, yi = pts[i]
        xj, yj = pts[j]
        ex, ey = xj - xi, yj - yi
        wx, wy = px - xi, py - yi
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        bx, by = wx - ex * t, wy - ey * t
        d = min(d, bx * bx + by * by)
        c1 = py >= yi
        c2 = py < yj
        c3 = ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            sign = -sign
        j = i
    return sign * math.sqrt(d)


def rotate(px, py, angle):
    c, s = math.cos(angle), math.sin(angle)
    return c * px + s * py, -s * px + c * py


# ---- The badge ---------------------------------------------------------------------------

BADGE_R = 0.94
RIM = 0.05

GEAR_TEETH = 8
GEAR_BODY = 0.50
GEAR_TIP = 0.66
GEAR_TOOTH_HALF = 0.12
GEAR_HOLE = 0.20


class Arrows:
    """The arrows' proportions. Small sizes get thicker arrows with bigger heads, further
    apart, so that they still read as two arrows at 16 pixels."""

    def __init__(self, size):
        t = max(0.0, min(1.0, (32 - size) / 16.0))  # 0 from 32 pixels up, 1 at 16

        def lerp(big, small):
            return big + (small - big) * t

        self.shaft_half = lerp(0.075, 0.125)  # half the shaft's thickness
        self.head_half = lerp(0.190, 0.290)   # half the head's width at its base
        self.head_len = lerp(0.30, 0.36)
        self.back = lerp(-0.50, -0.52)        # where a shaft starts, along the arrow
        self.tip = lerp(0.58, 0.62)           # where its tip is
        self.apart = lerp(0.215, 0.300)       # distance of each arrow from the diagonal
        self.outline = lerp(0.055, 0.0)       # dark edge between the arrows and the gear


def gear(px, py):
    d = circle(px, py, GEAR_BODY)
    r = math.hypot(px, py)
    if r > 1e-9:
        # Distance to the nearest tooth only: turn the point into the sector of tooth 0.
        step = 2 * math.pi / GEAR_TEETH
        a = math.atan2(py, px)
        a = a - step * round(a / step)
        tx, ty = r * math.cos(a), r * math.sin(a)
        mid = (GEAR_BODY - 0.05 + GEAR_TIP) / 2
        tooth = box(tx - mid, ty, (GEAR_TIP - GEAR_BODY + 0.05) / 2, GEAR_TOOTH_HALF) - 0.015
        d = min(d, tooth)
    return max(d, -circle(px, py, GEAR_HOLE))


def arrow(px, py, p):
    """An arrow along +x, centred on the x axis."""
    head_base = p.tip - p.head_len
    shaft = box(px - (p.back + head_base) / 2, py, (head_base - p.back) / 2 + 0.01, p.shaft_half)
    head = polygon(px, py, ((head_base, -p.head_half), (p.tip, 0.0), (head_base, p.head_half)))
    return min(shaft, head)


def arrows(px, py, p):
    # One arrow points up and to the right, the other down and to the left, side by side
    # across the diagonal from lower left to upper right.
    ux, uy = rotate(px, py, -math.pi / 4)  # +x of this frame points up and to the right
    a = arrow(ux, uy + p.apart, p)
    b = arrow(-ux, -(uy - p.apart), p)
    return min(a, b)


def mix(c1, c2, t):
    return tuple(a + (b - a) * t for a, b in zip(c1, c2))


def shade(c, f):
    return tuple(v * f for v in c)


def render(size, colours):
    """RGBA rows (bytes) of the badge at this size."""
    top, bottom = colours
    rim = shade(bottom, 0.80)
    gear_colour = shade(bottom, 0.72)
    outline = shade(bottom, 0.55)
    white = (255.0, 255.0, 255.0)
    px_per_unit = size / 2.0
    shape = Arrows(size)

    def cover(d):
        return max(0.0, min(1.0, 0.5 - d * px_per_unit))

    rows = []
    for y in range(size):
        row = bytearray()
        py = (y + 0.5) / px_per_unit - 1.0
        body = mix(top, bottom, (py + 1.0) / 2.0)
        for x in range(size):
            px = (x + 0.5) / px_per_unit - 1.0
            disc = cover(circle(px, py, BADGE_R))
            if disc <= 0.0:
                row += b"\0\0\0\0"
                continue
            # Colour inside the disc, layer over layer; the disc's coverage is the alpha.
            c = mix(rim, body, cover(circle(px, py, BADGE_R - RIM)))
            c = mix(c, gear_colour, cover(gear(px, py)))
            a = arrows(px, py, shape)
            if shape.outline > 0:
                c = mix(c, outline, cover(a - shape.outline))
            c = mix(c, white, cover(a))
            row += bytes((int(round(c[0])), int(round(c[1])), int(round(c[2])), int(round(disc * 255))))
        rows.append(bytes(row))
    return rows


# ---- Files -------------------------------------------------------------------------------

def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)  # filter type 0 (none) on every row
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An ICO container of (size, png bytes) pairs."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def main(argv):
    if len(argv) < 2 or argv[1].startswith("-"):
        sys.stderr.write("usage: make_icons.py OUTDIR [--png]\n")
        return 2
    out = argv[1]
    previews = "--png" in argv[2:]
    os.makedirs(out, exist_ok=True)
    for name, colours in (("online", ORANGE), ("offline", GREY)):
        images = []
        for size in SIZES:
            blob = png(size, render(size, colours))
            images.append((size, blob))
            if previews:
                with open(os.path.join(out, "%s-%d.png" % (name, size)), "wb") as f:
                    f.write(blob)
        path = os.path.join(out, name + ".ico")
        with open(path + ".tmp", "wb") as f:
            f.write(ico(images))
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
