#!/usr/bin/env python3
"""Draws the launcher's mark and writes it as talvero_logo2.ico.

The mark is a card-coloured rounded square with a thin border, a bold "T" in the
pink accent and the accent rule under it — the same palette as the window.
Only the standard library is used: each size is rendered with 4x4 supersampling,
stored as PNG, and the PNGs are wrapped in one ICO container.
"""
import struct
import sys
import zlib
from pathlib import Path

C_BG = (0x0a, 0x0e, 0x16)
C_CARD = (0x11, 0x17, 0x25)
C_BORDER = (0x21, 0x2b, 0x40)
C_PINK = (0xff, 0x5f, 0xb8)
C_TXT = (0xf4, 0xf7, 0xfb)
SIZES = (16, 24, 32, 48, 64, 128, 256)
SS = 4  # supersampling per axis


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(u, v):
    """Colour and alpha of the mark at (u, v) in the unit square."""
    if not inside_rounded(u, v, 0.02, 0.02, 0.98, 0.98, 0.20):
        return None
    if not inside_rounded(u, v, 0.06, 0.06, 0.94, 0.94, 0.17):
        return C_BORDER
    # The letter: a cross bar and a stem.
    if 0.24 <= u <= 0.76 and 0.22 <= v <= 0.34:
        return C_TXT
    if 0.43 <= u <= 0.57 and 0.22 <= v <= 0.70:
        return C_TXT
    # The accent rule.
    if 0.30 <= u <= 0.70 and 0.76 <= v <= 0.81:
        return C_PINK
    return C_CARD


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour_at((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = acc[3] // 255
            if n:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, acc[3] // (SS * SS)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("talvero_logo2.ico")
    out.write_bytes(ico([(s, render(s)) for s in SIZES]))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
