/*
 * Turns a logical line height into device pixels, filters the picture to that size and tags the
 * pixmap with the same ratio; if filtering throws, a whole-number pixel step stands in.
 */
#include "pictures.h"

#include <cmath>

#include "face.h"
#include "imagelib.h"

namespace pictures {

namespace {
double usable(double dpr) { return dpr > 0 && std::isfinite(dpr) ? dpr : 1.0; }

QPixmap at_ratio(const QImage& image, double dpr) {
    QPixmap pix = QPixmap::fromImage(image);
    if (!pix.isNull()) pix.setDevicePixelRatio(usable(dpr));
    return pix;
}
}  // namespace

// A 15-pixel line at ratio 1.5 gives 22.5, hence 22.
int device_pixels(int logical, double dpr) { return face::rounded_at_least_one(logical * usable(dpr), 1.0); }

QPixmap logo(const QImage& src, int line_height, double dpr) {
    if (src.isNull()) return {};
    const int side = device_pixels(line_height, dpr);
    try {
        return at_ratio(imagelib::lanczos_resize(src, side, side), dpr);
    } catch (...) {
    }
    // The width's factor serves both axes, so a non-square source stays non-square here.
    return at_ratio(face::subsample(src, face::rounded_at_least_one(src.width(), side)), dpr);
}

QPixmap hidden_picture(const QImage& src, int line_height, double dpr) {
    if (src.isNull()) return {};
    const int h = device_pixels(line_height, dpr);
    try {
        return at_ratio(imagelib::lanczos_resize(src, face::scaled_width(src.size(), h), h), dpr);
    } catch (...) {
    }
    // A whole factor only approximates the height: 100 rows for h = 24 round 4.17 to 4 and keep
    // 25.
    return at_ratio(face::subsample(src, face::rounded_at_least_one(src.height(), h)), dpr);
}

}  // namespace pictures
