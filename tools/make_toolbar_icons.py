#!/usr/bin/env python3
"""Writes the connections pane's toolbar template glyphs (toolbar_*.png) and the SFTP browser's
glyphs (sftp_*.png, shown at 16 x 16 points) to resources/images: 36 x 36 pixel (18 x 18 points at
2x) grey-alpha PNGs, black, with only the alpha channel carrying the shape (the buttons tint
them)."""
import math
import os
import sys

import glyph_png
from glyph_png import dot, union

W = H = 36
STROKE = 3.0


def png(path, pixels):
    glyph_png.png(path, pixels, W, H)


def glyph(alpha_at):
    return glyph_png.glyph(alpha_at, W, H)


def clamp(v):
    return max(0.0, min(1.0, v))


def segment(x0, y0, x1, y1, width=STROKE):
    def alpha(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy or 1))
        d = math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))
        return clamp(width / 2 + 0.5 - d)
    return alpha


def polyline(points, width=STROKE, closed=False):
    pairs = list(zip(points, points[1:] + (points[:1] if closed else [])))
    return union(*[segment(a[0], a[1], b[0], b[1], width) for a, b in pairs])


def rounded_box(x0, y0, x1, y1, r, width=STROKE, filled=False):
    def alpha(x, y):
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
        if filled:
            return clamp(0.5 - outside)
        return clamp(width / 2 + 0.5 - abs(outside))
    return alpha


def ring(cx, cy, r, width=STROKE):
    return lambda x, y: clamp(width / 2 + 0.5 - abs(math.hypot(x - cx, y - cy) - r))


def ellipse_ring(cx, cy, rx, ry, width=STROKE):
    def alpha(x, y):
        # Distance approximated by the normalised radius scaled back to points.
        k = math.hypot((x - cx) / rx, (y - cy) / ry)
        return clamp(width / 2 + 0.5 - abs(k - 1) * min(rx, ry))
    return alpha


def clip_circle(f, cx, cy, r):
    return lambda x, y: f(x, y) if math.hypot(x - cx, y - cy) <= r + 0.5 else 0.0


def shapes():
    globe = union(
        ring(18, 18, 13),
        clip_circle(ellipse_ring(18, 18, 6, 13, 2.5), 18, 18, 13),
        clip_circle(segment(5, 18, 31, 18, 2.5), 18, 18, 13),
        clip_circle(segment(8, 11, 28, 11, 2.2), 18, 18, 13),
        clip_circle(segment(8, 25, 28, 25, 2.2), 18, 18, 13),
    )
    tag_outline = polyline([(5, 5), (17, 5), (31, 19), (19, 31), (5, 17)], closed=True)
    return {
        "toolbar_add": union(segment(18, 6, 18, 30), segment(6, 18, 30, 18)),
        "toolbar_host": union(
            rounded_box(5, 6, 31, 16, 3), rounded_box(5, 20, 31, 30, 3), dot(10, 11, 1.8), dot(10, 25, 1.8),
            segment(15, 11, 26, 11, 2), segment(15, 25, 26, 25, 2)),
        "toolbar_local_forward": union(
            segment(5, 18, 25, 18), polyline([(18, 11), (25, 18), (18, 25)]), segment(31, 7, 31, 29)),
        "toolbar_remote_forward": union(
            segment(11, 18, 31, 18), polyline([(18, 11), (11, 18), (18, 25)]), segment(5, 7, 5, 29)),
        "toolbar_proxy": globe,
        "toolbar_tag": union(tag_outline, ring(11.5, 11.5, 2.2, 2.2)),
        "toolbar_terminal": union(
            rounded_box(4, 6, 32, 30, 4), polyline([(10, 13), (15, 18), (10, 23)], 2.6), segment(18, 24, 25, 24, 2.6)),
        "toolbar_right_console": union(
            rounded_box(4, 6, 32, 30, 4), segment(20, 7, 20, 29, 2.5), polyline([(23, 13), (26, 16), (23, 19)], 2),
            segment(7, 12, 16, 12, 2), segment(7, 17, 14, 17, 2)),
    }


def tab_shapes():
    """The main window's tab symbols and the backup buttons' share arrows."""
    teeth = [segment(18 + 11 * math.cos(a), 18 + 11 * math.sin(a), 18 + 15 * math.cos(a), 18 + 15 * math.sin(a), 4.5)
             for a in (i * math.pi / 4 for i in range(8))]
    tray = polyline([(12, 14), (7, 14), (7, 32), (29, 32), (29, 14), (24, 14)])
    page = polyline([(7, 4), (19, 4), (25, 10), (25, 16)], 2.6)
    small_globe = union(
        ring(15, 15, 11, 2.6),
        clip_circle(ellipse_ring(15, 15, 5, 11, 2.2), 15, 15, 11),
        clip_circle(segment(4, 15, 26, 15, 2.2), 15, 15, 11),
    )
    shield_points = [(27, 18), (34, 21), (33, 28), (27, 34), (21, 28), (20, 21)]
    shield = polyline(shield_points, 2.2, closed=True)

    def shield_left_half(x, y):
        return 1.0 if x <= 27 and 20.5 <= y <= 33 and abs(x - 27) <= (7 if y < 28 else 7 - (y - 28) * 1.2) else 0.0

    return {
        "toolbar_info_circle": union(ring(18, 18, 13), dot(18, 11, 2), segment(18, 16, 18, 26, 3)),
        "toolbar_gearshape": union(ring(18, 18, 9.5, 4), ring(18, 18, 4, 2.5), *teeth),
        "toolbar_arrow_left_arrow_right": union(
            segment(6, 12, 30, 12), polyline([(24, 6), (30, 12), (24, 18)]),
            segment(6, 24, 30, 24), polyline([(12, 18), (6, 24), (12, 30)])),
        "toolbar_doc_text_magnifyingglass": union(
            page, polyline([(7, 4), (7, 32), (15, 32)], 2.6), segment(11, 13, 19, 13, 2.2), segment(11, 18, 16, 18, 2.2),
            ring(23, 23, 6, 2.6), segment(27.5, 27.5, 32, 32, 3.2)),
        "toolbar_network_badge_shield_half_filled": union(small_globe, shield, shield_left_half),
        "toolbar_square_and_arrow_up": union(tray, segment(18, 4, 18, 22), polyline([(12, 10), (18, 4), (24, 10)])),
        "toolbar_square_and_arrow_down": union(tray, segment(18, 4, 18, 22), polyline([(12, 16), (18, 22), (24, 16)])),
    }


def arc(cx, cy, r, start, end, width=STROKE):
    """A ring between two angles in degrees (0 to the right, counter-clockwise, y down)."""
    def alpha(x, y):
        angle = math.degrees(math.atan2(cy - y, x - cx)) % 360
        inside = start <= angle <= end if start <= end else angle >= start or angle <= end
        return clamp(width / 2 + 0.5 - abs(math.hypot(x - cx, y - cy) - r)) if inside else 0.0
    return alpha


def sftp_shapes():
    page = polyline([(9, 4), (21, 4), (28, 11), (28, 32), (9, 32)], closed=True)
    folder = polyline([(4, 10), (4, 29), (32, 29), (32, 13), (17, 13), (14, 9), (5, 9)], closed=True)
    return {
        "sftp_chevron_left": polyline([(22, 8), (12, 18), (22, 28)]),
        "sftp_chevron_right": polyline([(14, 8), (24, 18), (14, 28)]),
        "sftp_chevron_up": polyline([(8, 22), (18, 12), (28, 22)]),
        "sftp_chevron_down": polyline([(8, 14), (18, 24), (28, 14)]),
        "sftp_arrow_up": union(segment(18, 7, 18, 30), polyline([(9, 16), (18, 7), (27, 16)])),
        "sftp_arrow_clockwise": union(arc(18, 19, 11, 110, 60), polyline([(21, 4), (27, 9), (21, 14)], 2.6)),
        "sftp_folder_badge_plus": union(folder, segment(26, 2, 26, 12, 2.6), segment(21, 7, 31, 7, 2.6)),
        "sftp_pencil": union(polyline([(8, 28), (9, 22), (24, 7), (29, 12), (14, 27)], closed=True),
                             segment(21, 10, 26, 15, 2)),
        "sftp_trash": union(segment(6, 9, 30, 9), polyline([(14, 9), (15, 5), (21, 5), (22, 9)], 2.5),
                            polyline([(9, 10), (11, 31), (25, 31), (27, 10)]), segment(15, 14, 15, 26, 2.2),
                            segment(21, 14, 21, 26, 2.2)),
        "sftp_lock_shield": union(polyline([(18, 3), (30, 8), (29, 20), (18, 33), (7, 20), (6, 8)], closed=True),
                                  rounded_box(13, 17, 23, 25, 1.5, filled=True), arc(18, 17, 3.5, 0, 180, 2.2)),
        "sftp_info_circle": union(ring(18, 18, 13), dot(18, 11, 2), segment(18, 16, 18, 26, 3)),
        "sftp_doc_on_doc": union(rounded_box(12, 11, 30, 32, 3),
                                 polyline([(7, 26), (6, 26), (6, 4), (22, 4), (22, 6)], 2.6)),
        "sftp_doc": union(page, polyline([(21, 4), (21, 11), (28, 11)], 2.4)),
        "sftp_link": union(rounded_box(4, 13, 20, 23, 5), rounded_box(16, 13, 32, 23, 5)),
    }


def ui_shapes():
    """Glyphs looked up as "ui_" + a symbol name: the unlock panel's code button ("number.square")."""
    return {
        "ui_number_square": union(rounded_box(4, 4, 32, 32, 6, 2.6),
                                  segment(15, 10, 13, 26, 2.4), segment(23, 10, 21, 26, 2.4),
                                  segment(10, 15, 26, 15, 2.4), segment(10, 21, 26, 21, 2.4)),
    }


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, shape in {**shapes(), **tab_shapes(), **sftp_shapes(), **ui_shapes()}.items():
        png(os.path.join(folder, name + ".png"), glyph(shape))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "images"))
