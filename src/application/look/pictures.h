// The logo and the hidden picture reduced to a line height at a screen's
// device pixel ratio: Lanczos with the image library, every factor-th pixel
// without it. Each pixmap carries the ratio, so Qt shows it a line high
// without enlarging it.
#pragma once

#include <QImage>
#include <QPixmap>

namespace pictures {

// A length of `logical` pixels in device pixels: logical x dpr, an exact
// half to the even neighbour, at least 1. A ratio that is no number or not
// above 0 counts as 1.
int device_pixels(int logical, double dpr);

// The logo: a square of the line height in device pixels (stretched), or
// without the image library every factor-th pixel, factor = width / side.
// A null pixmap when the image is null.
QPixmap logo(const QImage& src, int line_height, double dpr);

// The hidden picture a line high in device pixels, proportions kept; without
// the image library every factor-th pixel, factor = height / line.
QPixmap hidden_picture(const QImage& src, int line_height, double dpr);

}  // namespace pictures
