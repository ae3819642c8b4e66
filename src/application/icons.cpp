/*
 * Paints each icon on a fresh transparent canvas by plotting single pixels: the tick is two
 * strokes stamped along stepped lines, the eye a sampled ellipse with a filled disc. All drawing
 * ends in _px, whose bounds check lets a shape run over the edge.
 */
#include "icons.h"

#include <QColor>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace icons {

QImage _blank() {
    QImage img(SIZE, SIZE, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

void _px(QImage& img, int x, int y, const char* color) {
    if (x < 0 || x >= SIZE || y < 0 || y >= SIZE) return;
    img.setPixel(x, y, QColor::fromString(QLatin1String(color)).rgb());  // rgb() is opaque
}

void _blob(QImage& img, int x, int y, const char* color, int width) {
    const int half = width / 2;
    // The side is 2 * (width / 2) + 1, so widths 2 and 3 both give a 3 x 3 square.
    for (int dx = -half; dx <= half; ++dx)
        for (int dy = -half; dy <= half; ++dy) _px(img, x + dx, y + dy, color);
}

void _line(QImage& img, int x0, int y0, int x1, int y1, const char* color, int width) {
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // The running error decides which axis steps, in integers alone. From (3, 9) to (6, 12) it
    // starts at 3 - 3 = 0, so both tests pass and the step is diagonal.
    int err = dx - dy;
    for (;;) {
        _blob(img, x0, y0, color, width);
        if (x0 == x1 && y0 == y1) return;
        const int e2 = 2 * err;
        if (e2 > -dy) {
            err -= dy;
            x0 += sx;
        }
        if (e2 < dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void _eye(QImage& img, const char* color) {
    // Outline: 90 samples; std::nearbyint in the default rounding mode sends
    // an exact half to the even neighbour.
    for (int deg = 0; deg < 360; deg += 4) {
        const double a = deg * std::numbers::pi / 180.0;
        _px(img, static_cast<int>(std::nearbyint(8 + 6.0 * std::cos(a))),
            static_cast<int>(std::nearbyint(8 + 3.2 * std::sin(a))), color);
    }
    // The pupil: offsets such as (2, 1), with 4 + 1 = 5, fall outside, which leaves 13 pixels.
    for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy)
            if (dx * dx + dy * dy <= 4) _px(img, 8 + dx, 8 + dy, color);
}

QImage make_watched_icon() {
    QImage img = _blank();
    _line(img, 3, 9, 6, 12, WATCHED_COLOR, 2);
    _line(img, 6, 12, 13, 4, WATCHED_COLOR, 2);
    return img;
}

QImage make_unwatched_icon() {
    QImage img = _blank();
    _eye(img, UNWATCHED_COLOR);
    return img;
}

QImage make_watching_icon() {
    QImage img = _blank();
    _eye(img, WATCHING_COLOR);
    return img;
}

}  // namespace icons
