#!/usr/bin/env python3
"""Writes the status item's template glyphs (menu_*.png and their _inverse forms) to
resources/images: 40 x 38 pixel (20 x 19 points at 2x) grey-alpha PNGs. Plain glyphs are black,
the highlighted "_inverse" forms white; only the alpha channel carries the shape."""
import math
import os
import sys

import glyph_png
from glyph_png import dot, union

W, H = 40, 38


def png(path, pixels):
    glyph_png.png(path, pixels, W, H)


def glyph(alpha_at, grey):
    return glyph_png.glyph(alpha_at, W, H, grey)


def ring(cx, cy, r, width, fill_fraction=0.0):
    def alpha(x, y):
        d = math.hypot(x - cx, y - cy)
        a = max(0.0, min(1.0, width / 2 + 0.5 - abs(d - r)))
        if fill_fraction > 0 and d < r:
            angle = (math.atan2(x - cx, cy - y) / (2 * math.pi)) % 1.0
            if angle <= fill_fraction:
                a = max(a, min(1.0, r - d))
        return a
    return alpha


def main(folder):
    os.makedirs(folder, exist_ok=True)
    shapes = {
        "menu_disconnected": ring(20, 19, 12, 3),
        "menu_connected": union(ring(20, 19, 12, 3), dot(20, 19, 7)),
        "menu_connected_multiple": union(ring(14, 19, 9, 3), dot(14, 19, 4), ring(27, 19, 9, 3), dot(27, 19, 4)),
    }
    for frame in range(1, 6):
        shapes["menu_connecting%d" % frame] = ring(20, 19, 12, 3, frame / 5.0)
    for name, shape in shapes.items():
        png(os.path.join(folder, name + ".png"), glyph(shape, 0))
        png(os.path.join(folder, name + "_inverse.png"), glyph(shape, 255))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "images"))
