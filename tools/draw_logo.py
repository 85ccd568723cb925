#!/usr/bin/env python3
"""Draws the Velmora logo (512 x 512 RGBA) and writes it as the startup page's logo and the bundle
icons. The outputs are committed; run this again only when the picture changes:

    python3 tools/draw_logo.py

The figure is the status-bar icon's chat bubble (src/tray/icon.cpp), in white on a blue rounded
square. Edges are anti-aliased from signed distances, so the picture needs no other library.
"""
import math
import struct
import zlib
from pathlib import Path

SIZE = 512
ROOT = Path(__file__).resolve().parent.parent


def rounded_box(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def triangle(px, py, pts):
    d = 1e9
    s = 1.0
    for i in range(3):
        j = (i + 2) % 3
        ex, ey = pts[j][0] - pts[i][0], pts[j][1] - pts[i][1]
        wx, wy = px - pts[i][0], py - pts[i][1]
        t = min(max((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0), 1.0)
        bx, by = wx - ex * t, wy - ey * t
        d = min(d, bx * bx + by * by)
        c1 = py >= pts[i][1]
        c2 = py < pts[j][1]
        c3 = ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            s = -s
    return s * math.sqrt(d)


def figure(px, py):
    # The tray figure's geometry, scaled by 0.72 about the centre of the picture.
    k = 0.72
    x = (px - 256) / k + 256
    y = (py - 262) / k + 249
    bubble = min(rounded_box(x, y, 43, 50, 465, 380, 84),
                 triangle(x, y, [(118, 330), (246, 352), (120, 448)]))
    dots = min(math.hypot(x - cx, y - 215) - 34 for cx in (154, 254, 354))
    return max(bubble, -dots) * k


def coverage(d):
    return min(max(0.5 - d, 0.0), 1.0)


def draw():
    rows = []
    top = (0x3c, 0x96, 0xca)
    bottom = (0x2f, 0x86, 0xbd)
    for y in range(SIZE):
        row = bytearray([0])  # filter type None
        t = y / (SIZE - 1)
        bg = [round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)]
        for x in range(SIZE):
            cx, cy = x + 0.5, y + 0.5
            square = coverage(rounded_box(cx, cy, 0, 0, SIZE, SIZE, 112))
            white = coverage(figure(cx, cy))
            rgb = [round(bg[i] + (255 - bg[i]) * white) for i in range(3)]
            row += bytes(rgb + [round(255 * square)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(png_bytes):
    # One entry holding the PNG; 0 in the size bytes stands for 256 or more.
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + png_bytes


def main():
    picture = png(draw())
    (ROOT / "ui" / "velmora-logo.png").write_bytes(picture)
    (ROOT / "icons" / "icon.png").write_bytes(picture)
    (ROOT / "icons" / "icon.ico").write_bytes(ico(picture))


if __name__ == "__main__":
    main()
