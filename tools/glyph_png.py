"""Grey-alpha PNG glyphs for the template images the tools in this folder draw: the shape is in
the alpha channel only, the grey value is the same for every pixel."""
import math
import struct
import zlib


def dot(cx, cy, r):
    """A filled disc with an anti-aliased edge, as an alpha function."""
    return lambda x, y: max(0.0, min(1.0, r + 0.5 - math.hypot(x - cx, y - cy)))


def union(*fs):
    """The alpha functions drawn over one another."""
    return lambda x, y: max(f(x, y) for f in fs)


def glyph(alpha_at, width, height, grey=0):
    """Rows of (grey, alpha) pairs, alpha_at(x, y) sampled at pixel centres and clamped to 0..1."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            row += [grey, max(0, min(255, int(alpha_at(x + 0.5, y + 0.5) * 255)))]
        rows.append(row)
    return rows


def png(path, pixels, width, height):
    """Writes rows made by glyph() as an 8-bit grey-alpha PNG."""
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 4, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))
