#!/usr/bin/env python3
"""Draws the program's icon file: the tray's disc (the accent blue with a white ring, the same figure the
shell draws for its tray icon) at the sizes Explorer asks for, 256 px as PNG and the rest as 32-bit
bitmaps with their masks.

    make-icon.py OUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 256]


def pixels(size):
    """Rows top to bottom of (r, g, b, a), premultiplied like the tray's."""
    c = (size - 1) / 2
    scale = size / 64
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            d = math.hypot(x - c, y - c) / scale
            alpha = 255 if d < 30 else (int((31 - d) * 255) if d < 31 else 0)
            ring = 12 < d < 20
            r, g, b = (255, 255, 255) if ring else (0x3D, 0x7B, 0xFF)
            row.append((r * alpha // 255, g * alpha // 255, b * alpha // 255, alpha))
        rows.append(row)
    return rows


def straight(p):
    r, g, b, a = p
    if a == 0:
        return (0, 0, 0, 0)
    return (min(255, r * 255 // a), min(255, g * 255 // a), min(255, b * 255 // a), a)


def png(size):
    raw = b''.join(b'\0' + bytes(v for p in row for v in straight(p)) for row in pixels(size))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)
    head = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')


def bitmap(size):
    rows = pixels(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes(v for p in row for v in (straight(p)[2], straight(p)[1], straight(p)[0], p[3]))
                      for row in reversed(rows))
    stride = ((size + 31) // 32) * 4
    mask = b''
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + colour + mask


def main():
    images = [png(s) if s == 256 else bitmap(s) for s in SIZES]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], 'wb') as f:
        f.write(out + b''.join(images))


if __name__ == '__main__':
    main()
