#!/usr/bin/env python3
"""Draws the tool's two pictures from code: resources/res/bk.png (640 x 455 window background) and
resources/res/logo.ico (a Windows icon with six sizes, 16 to 128 pixels, 32-bit colour)."""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "res")


def png(width, height, rgba_rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def background():
    w, h = 640, 455
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            t = y / (h - 1)
            # Pale sky gradient with two soft waves near the bottom, light enough for black text.
            r, g, b = 236 - 30 * t, 244 - 18 * t, 255 - 6 * t
            wave1 = 330 + 18 * math.sin(x / 70.0)
            wave2 = 370 + 14 * math.sin(x / 50.0 + 1.3)
            if y > wave1:
                r, g, b = r - 22, g - 10, b
            if y > wave2:
                r, g, b = r - 22, g - 10, b
            row += [int(r), int(g), int(b), 255]
        rows.append(row)
    return png(w, h, rows)


def icon_pixels(size):
    """BGRA pixels, top row first: a blue disc with a white upward arrow."""
    c = (size - 1) / 2.0
    radius = size * 0.47
    pixels = []
    for y in range(size):
        for x in range(size):
            dx, dy = x - c, y - c
            d = math.hypot(dx, dy)
            alpha = max(0.0, min(1.0, radius - d + 0.5))
            b, g, r = 0xE5, 0x88, 0x1E
            u, v = dx / size, dy / size
            head = v < 0.05 and abs(u) < (0.05 - v) * 1.1 and v > -0.32
            shaft = abs(u) < 0.09 and 0.02 <= v < 0.30
            if head or shaft:
                b, g, r = 255, 255, 255
            pixels.append((b, g, r, int(alpha * 255)))
    return pixels


def icon_entry(size):
    pixels = icon_pixels(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes(pixels[y * size + x]) for y in reversed(range(size)) for x in range(size))
    mask_row = ((size + 31) // 32) * 4
    and_mask = b"\x00" * (mask_row * size)
    return header + xor + and_mask


def icon():
    sizes = [16, 24, 32, 48, 64, 128]
    images = [icon_entry(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "bk.png"), "wb") as f:
        f.write(background())
    with open(os.path.join(OUT, "logo.ico"), "wb") as f:
        f.write(icon())
