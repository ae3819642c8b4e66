#!/usr/bin/env python3
"""Draws the application's pictures into src/application/resources/:

    icon.png       the window icon and logo, 256 x 256
    icon.ico       the same at 16, 32, 48 (bitmaps) and 256 (PNG) pixels
    easteregg.png  the hidden picture, a cat's face

and the desktop icons of the icon theme into data/icons/hicolor/:

    NxN/apps/ID.png       the icon at 16, 24, 32, 48, 64, 128, 256 and 512
    scalable/apps/ID.svg  the same scene as vector shapes

Only Python's standard library: shapes are tested per sample (4 x 4 per
pixel) and the PNG, ICO and SVG files are written by hand. Re-running gives
the same bytes.
"""
import math
import os
import struct
import sys
import zlib

SS = 4  # samples per pixel along each axis
APP_ID = "org.kinoloom.Kinoloom"
THEME_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
SVG_SIDE = 256  # scene units to SVG user units


# --- shapes in unit coordinates: each is a test point -> bool ---------------
# The shapes of the icon also carry `svg`: paint -> the same shape as an SVG
# element, so the scalable icon is this very scene and not a redrawing of it.

def n(v):
    """A scene coordinate in SVG user units, written short."""
    return f"{v * SVG_SIDE:.6g}"


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    inside.svg = lambda paint: (f'<rect x="{n(x0)}" y="{n(y0)}" width="{n(x1 - x0)}" height="{n(y1 - y0)}" '
                                f'rx="{n(r)}" fill="{paint}"/>')
    return inside


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                hit = not hit
        return hit
    inside.svg = lambda paint: (f'<polygon points="{" ".join(f"{n(x)},{n(y)}" for x, y in points)}" '
                                f'fill-rule="evenodd" fill="{paint}"/>')
    return inside


def capsule(xa, ya, xb, yb, w):
    dx, dy = xb - xa, yb - ya
    ll = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / ll))
        px, py = xa + t * dx, ya + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
    inside.svg = lambda paint: (f'<line x1="{n(xa)}" y1="{n(ya)}" x2="{n(xb)}" y2="{n(yb)}" stroke="{paint}" '
                                f'stroke-width="{n(w)}" stroke-linecap="round"/>')
    return inside


def arc(cx, cy, r, w, a0, a1):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if abs(d - r) > w / 2:
            return False
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return a0 <= a <= a1
    return inside


def both(f, g):
    return lambda x, y: f(x, y) and g(x, y)


def outside_band(f, x0, x1):
    """f, less the vertical band x0 <= x <= x1."""
    def inside(x, y):
        return f(x, y) and not (x0 <= x <= x1)
    # Two clip rectangles, one each side of the band (the scene spans 0..1).
    inside.svg = lambda paint: (
        f'<clipPath id="not-{n(x0)}-{n(x1)}"><rect x="{n(-1)}" y="{n(-1)}" width="{n(x0 + 1)}" height="{n(3)}"/>'
        f'<rect x="{n(x1)}" y="{n(-1)}" width="{n(1)}" height="{n(3)}"/></clipPath>'
        f'<g clip-path="url(#not-{n(x0)}-{n(x1)})">{f.svg(paint)}</g>')
    return inside


def gradient(top, bottom, y0, y1):
    def colour(x, y):
        t = max(0.0, min(1.0, (y - y0) / (y1 - y0)))
        return tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))
    colour.svg = (f'<linearGradient id="grad" gradientUnits="userSpaceOnUse" x1="0" y1="{n(y0)}" x2="0" '
                  f'y2="{n(y1)}"><stop offset="0" stop-color="{css(top)}"/>'
                  f'<stop offset="1" stop-color="{css(bottom)}"/></linearGradient>')
    return colour


def css(rgb):
    return "#%02x%02x%02x" % tuple(rgb)


def hexrgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


# --- the scenes: lists of (shape, colour or colour function) ----------------

def icon_scene():
    bg = rounded_rect(0.03, 0.03, 0.97, 0.97, 0.22)
    play = polygon([(0.38, 0.28), (0.38, 0.72), (0.76, 0.50)])
    yellow, green = hexrgb("#f2c200"), hexrgb("#2e9e44")
    # Two threads woven through the play sign: over, under, over.
    thread_a = capsule(0.14, 0.40, 0.86, 0.40, 0.075)
    thread_b = capsule(0.14, 0.60, 0.86, 0.60, 0.075)
    under_a = outside_band(thread_a, 0.45, 0.60)
    under_b = outside_band(thread_b, 0.38, 0.50)
    return [
        (bg, gradient(hexrgb("#3b3f9f"), hexrgb("#1d7d8f"), 0.03, 0.97)),
        (thread_a, yellow),
        (thread_b, green),
        (play, (250, 250, 252)),
        (under_a, yellow),
        (under_b, green),
    ]


def cat_scene(aspect):
    # x runs 0..aspect, y 0..1 (the picture is wider than high).
    cx = aspect / 2
    fur, fur_dark = hexrgb("#f0a04b"), hexrgb("#c9762a")
    pink, dark = hexrgb("#f4a7b9"), hexrgb("#2b2230")
    ear_l = polygon([(cx - 0.40, 0.42), (cx - 0.36, 0.04), (cx - 0.12, 0.22)])
    ear_r = polygon([(cx + 0.40, 0.42), (cx + 0.36, 0.04), (cx + 0.12, 0.22)])
    ear_l_in = polygon([(cx - 0.35, 0.36), (cx - 0.33, 0.12), (cx - 0.18, 0.24)])
    ear_r_in = polygon([(cx + 0.35, 0.36), (cx + 0.33, 0.12), (cx + 0.18, 0.24)])
    head = ellipse(cx, 0.56, 0.44, 0.40)
    stripe = lambda dx: capsule(cx + dx, 0.18, cx + dx, 0.30, 0.035)
    muzzle = ellipse(cx, 0.72, 0.17, 0.11)
    scene = [
        (ear_l, fur), (ear_r, fur), (ear_l_in, pink), (ear_r_in, pink),
        (head, fur),
        (stripe(-0.06), fur_dark), (stripe(0.0), fur_dark), (stripe(0.06), fur_dark),
        (muzzle, (252, 236, 214)),
        (ellipse(cx - 0.17, 0.52, 0.065, 0.085), dark),
        (ellipse(cx + 0.17, 0.52, 0.065, 0.085), dark),
        (ellipse(cx - 0.15, 0.49, 0.022, 0.026), (255, 255, 255)),
        (ellipse(cx + 0.19, 0.49, 0.022, 0.026), (255, 255, 255)),
        (polygon([(cx - 0.045, 0.64), (cx + 0.045, 0.64), (cx, 0.69)]), pink),
        (arc(cx - 0.045, 0.70, 0.045, 0.018, 0, 180), dark),
        (arc(cx + 0.045, 0.70, 0.045, 0.018, 0, 180), dark),
    ]
    for side in (-1, 1):
        for dy in (-0.03, 0.03):
            scene.append((capsule(cx + side * 0.20, 0.70 + dy, cx + side * 0.46, 0.66 + dy * 2.2, 0.012), dark))
    return scene


def render(scene, width, height, unit):
    """RGBA rows of the scene; unit = pixels per scene unit."""
    rows = []
    n = SS * SS
    offsets = [((i + 0.5) / SS, (j + 0.5) / SS) for j in range(SS) for i in range(SS)]
    for py in range(height):
        row = bytearray()
        for px in range(width):
            r = g = b = a = 0
            for ox, oy in offsets:
                x, y = (px + ox) / unit, (py + oy) / unit
                colour = None
                for shape, paint in scene:
                    if shape(x, y):
                        colour = paint(x, y) if callable(paint) else paint
                if colour is not None:
                    r += colour[0]
                    g += colour[1]
                    b += colour[2]
                    a += 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def svg(scene):
    """The scene as one SVG document, painted in the same order."""
    defs, body = [], []
    for shape, paint in scene:
        if callable(paint):
            defs.append(paint.svg)
            body.append(shape.svg("url(#grad)"))
        else:
            body.append(shape.svg(css(paint)))
    side = SVG_SIDE
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" viewBox="0 0 {side} {side}">\n'
            f'<defs>{"".join(defs)}</defs>\n' + "\n".join(body) + "\n</svg>\n").encode()


def png(rows, width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bitmap(rows, side):
    """A 32-bit DIB entry: header, bottom-up BGRA rows, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for r in reversed(rows):
        for i in range(0, len(r), 4):
            pixels += bytes((r[i + 2], r[i + 1], r[i], r[i + 3]))
    mask_stride = ((side + 31) // 32) * 4
    mask = bytearray()
    for r in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(side):
            if r[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(entries):
    """entries: (side, data) with side 256 written as 0 in the directory."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for side, data in entries:
        out += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(d for _, d in entries)


def write_theme_icons(scene, big, root):
    for side in THEME_SIZES:
        rows = big if side == 256 else render(scene, side, side, side)
        folder = os.path.join(root, f"{side}x{side}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, APP_ID + ".png"), "wb") as f:
            f.write(png(rows, side, side))
    folder = os.path.join(root, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, APP_ID + ".svg"), "wb") as f:
        f.write(svg(scene))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "src", "application", "resources")
    os.makedirs(out, exist_ok=True)
    scene = icon_scene()
    big = render(scene, 256, 256, 256)
    with open(os.path.join(out, "icon.png"), "wb") as f:
        f.write(png(big, 256, 256))
    entries = [(s, ico_bitmap(render(scene, s, s, s), s)) for s in (16, 32, 48)]
    entries.append((256, png(big, 256, 256)))
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(ico(entries))
    w, h = 240, 200
    with open(os.path.join(out, "easteregg.png"), "wb") as f:
        f.write(png(render(cat_scene(w / h), w, h, h), w, h))
    print("wrote icon.png, icon.ico, easteregg.png to", os.path.normpath(out), file=sys.stderr)
    theme = os.path.join(here, "..", "data", "icons", "hicolor")
    write_theme_icons(scene, big, theme)
    print("wrote the theme icons to", os.path.normpath(theme), file=sys.stderr)


if __name__ == "__main__":
    main()
