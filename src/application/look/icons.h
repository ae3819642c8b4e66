// The three status icons, painted pixel by pixel: every pixel is either
// transparent or fully opaque in the icon's one colour. Each comes in two
// renditions, 16 x 16 and 32 x 32, drawn by the same primitives; the icon
// handed to views holds both, so a 2x screen gets pixels of its own.
#pragma once

#include <QIcon>
#include <QImage>

namespace icons {

inline constexpr int SIZE = 16;
inline constexpr const char* WATCHED_COLOR = "#2e9e44";
inline constexpr const char* UNWATCHED_COLOR = "#9aa0a6";
inline constexpr const char* WATCHING_COLOR = "#f2c200";

// SIZE x scale pixels square; scale 1 is the 16 x 16 icon, 2 the 32 x 32.
QImage make_watched_icon(int scale = 1);
QImage make_unwatched_icon(int scale = 1);
QImage make_watching_icon(int scale = 1);

// One icon holding the 16 x 16 rendition and the 32 x 32 one: Qt paints the
// first on a 1x screen and the second on a 2x screen, scaling neither up.
QIcon shared_icon(const QImage& one, const QImage& two);

// The drawing primitives, open for their own tests. Colours are "#rrggbb".
// At scale s, coordinates are those of the 16 x 16 grid times s, and a
// brush or a pixel of the small grid covers s x s times as many pixels.
QImage _blank(int scale = 1);
void _px(QImage& img, int x, int y, const char* color);
void _blob(QImage& img, int x, int y, const char* color, int width, int scale = 1);
void _line(QImage& img, int x0, int y0, int x1, int y1, const char* color, int width = 2, int scale = 1);
void _eye(QImage& img, const char* color, int scale = 1);

}  // namespace icons
