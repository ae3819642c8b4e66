#include "icons.h"

#include <QColor>
#include <QPixmap>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace icons {

QImage _blank(int scale) {
    QImage img(SIZE * scale, SIZE * scale, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

void _px(QImage& img, int x, int y, const char* color) {
    if (x < 0 || x >= img.width() || y < 0 || y >= img.height()) return;
    img.setPixel(x, y, QColor::fromString(QLatin1String(color)).rgb());  // rgb() is opaque
}

void _blob(QImage& img, int x, int y, const char* color, int width, int scale) {
    // The square of side 2 x half + 1 small pixels, each scale x scale; at
    // scale 1 it is centred on (x, y), at 2 on the corner below-right of it.
    const int half = width / 2;
    for (int dx = -half * scale; dx < (half + 1) * scale; ++dx)
        for (int dy = -half * scale; dy < (half + 1) * scale; ++dy) _px(img, x + dx, y + dy, color);
}

void _line(QImage& img, int x0, int y0, int x1, int y1, const char* color, int width, int scale) {
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx - dy;
    for (;;) {
        _blob(img, x0, y0, color, width, scale);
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

void _eye(QImage& img, const char* color, int scale) {
    // Outline: 90 samples, each one pixel of the small grid; std::nearbyint
    // in the default rounding mode sends an exact half to the even neighbour.
    for (int deg = 0; deg < 360; deg += 4) {
        const double a = deg * std::numbers::pi / 180.0;
        _blob(img, static_cast<int>(std::nearbyint(scale * (8 + 6.0 * std::cos(a)))),
              static_cast<int>(std::nearbyint(scale * (8 + 3.2 * std::sin(a)))), color, 1, scale);
    }
    // Pupil: the pixels whose centres lie within 2 small pixels of the
    // centre of pixel (8, 8), in units of half a pixel of this grid.
    const int c = 17 * scale, r = 4 * scale;
    for (int y = 6 * scale; y < 11 * scale; ++y)
        for (int x = 6 * scale; x < 11 * scale; ++x) {
            const int u = 2 * x + 1 - c, v = 2 * y + 1 - c;
            if (u * u + v * v <= r * r) _px(img, x, y, color);
        }
}

QImage make_watched_icon(int scale) {
    QImage img = _blank(scale);
    _line(img, 3 * scale, 9 * scale, 6 * scale, 12 * scale, WATCHED_COLOR, 2, scale);
    _line(img, 6 * scale, 12 * scale, 13 * scale, 4 * scale, WATCHED_COLOR, 2, scale);
    return img;
}

QImage make_unwatched_icon(int scale) {
    QImage img = _blank(scale);
    _eye(img, UNWATCHED_COLOR, scale);
    return img;
}

QImage make_watching_icon(int scale) {
    QImage img = _blank(scale);
    _eye(img, WATCHING_COLOR, scale);
    return img;
}

QIcon shared_icon(const QImage& one, const QImage& two) {
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(one));
    icon.addPixmap(QPixmap::fromImage(two));
    return icon;
}

}  // namespace icons
