// The three 16 x 16 status icons, painted pixel by pixel: every pixel is
// either transparent or fully opaque in the icon's one colour.
#pragma once

#include <QImage>

namespace icons {

inline constexpr int SIZE = 16;
inline constexpr const char* WATCHED_COLOR = "#2e9e44";
inline constexpr const char* UNWATCHED_COLOR = "#9aa0a6";
inline constexpr const char* WATCHING_COLOR = "#f2c200";

QImage make_watched_icon();
QImage make_unwatched_icon();
QImage make_watching_icon();

// The drawing primitives, open for their own tests. Colours are "#rrggbb".
QImage _blank();
void _px(QImage& img, int x, int y, const char* color);
void _blob(QImage& img, int x, int y, const char* color, int width);
void _line(QImage& img, int x0, int y0, int x1, int y1, const char* color, int width = 2);
void _eye(QImage& img, const char* color);

}  // namespace icons
