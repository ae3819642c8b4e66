#include "imagelib.h"

#include <pixman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace imagelib {

namespace {
bool failing = false;

struct ImageUnref {
    void operator()(pixman_image_t* i) const { pixman_image_unref(i); }
};
using ImagePtr = std::unique_ptr<pixman_image_t, ImageUnref>;

constexpr int PHASE_BITS = 4;

// pixman's Lanczos-3 taps along one axis for a reduction by `scale` (point
// reconstruction, the kernel widened by the scale; never narrower than one
// source pixel): `width` taps for each of the 2^PHASE_BITS phases.
std::vector<pixman_fixed_t> lanczos_taps(double scale, int& width) {
    // The other axis asks for point reconstruction with a one-pixel box at
    // scale 1, which pixman turns into the single tap 1.0; its generator
    // cannot make a point-by-point kernel (that would be zero taps wide).
    int n = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n, pixman_double_to_fixed(std::max(scale, 1.0)), pixman_fixed_1, PIXMAN_KERNEL_IMPULSE,
        PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_BOX, PHASE_BITS, 0);
    if (!params) throw std::runtime_error("pixman refused the filter");
    width = pixman_fixed_to_int(params[0]);
    const int count = width << PHASE_BITS;
    std::vector<pixman_fixed_t> taps;
    if (width > 0 && n >= 4 + count) taps.assign(params + 4, params + 4 + count);
    std::free(params);
    if (taps.empty()) throw std::runtime_error("pixman refused the filter");
    return taps;
}

// One pixman pass that resizes src to width x height along a single axis:
// Lanczos-3 along it, the identity (one tap of 1.0, one phase) along the
// other.
QImage resize_axis(const QImage& src, int width, int height, bool horizontal) {
    QImage dst(width, height, QImage::Format_ARGB32_Premultiplied);
    if (dst.isNull()) throw std::runtime_error("out of memory");
    dst.fill(Qt::transparent);  // defined, should pixman decline to draw
    const double sx = static_cast<double>(src.width()) / width;
    const double sy = static_cast<double>(src.height()) / height;
    int taps_wide = 0;
    const std::vector<pixman_fixed_t> taps = lanczos_taps(horizontal ? sx : sy, taps_wide);

    // The kernel's width and height, the phase bits of each axis, then the
    // taps of every x phase, then those of every y phase.
    std::vector<pixman_fixed_t> params;
    if (horizontal) {
        params = {pixman_int_to_fixed(taps_wide), pixman_int_to_fixed(1), pixman_int_to_fixed(PHASE_BITS),
                  pixman_int_to_fixed(0)};
        params.insert(params.end(), taps.begin(), taps.end());
        params.push_back(pixman_fixed_1);
    } else {
        params = {pixman_int_to_fixed(1), pixman_int_to_fixed(taps_wide), pixman_int_to_fixed(0),
                  pixman_int_to_fixed(PHASE_BITS), pixman_fixed_1};
        params.insert(params.end(), taps.begin(), taps.end());
    }

    // Qt's premultiplied ARGB32 is pixman's a8r8g8b8 on every byte order:
    // both store one native 32-bit word per pixel. pixman only reads src.
    auto* src_bits = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(src.constBits()));
    ImagePtr s(pixman_image_create_bits(PIXMAN_a8r8g8b8, src.width(), src.height(), src_bits,
                                        static_cast<int>(src.bytesPerLine())));
    ImagePtr d(pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height,
                                        reinterpret_cast<std::uint32_t*>(dst.bits()),
                                        static_cast<int>(dst.bytesPerLine())));
    if (!s || !d) throw std::runtime_error("pixman refused the images");

    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(horizontal ? sx : 1.0),
                                pixman_double_to_fixed(horizontal ? 1.0 : sy));
    if (!pixman_image_set_transform(s.get(), &t)) throw std::runtime_error("pixman refused the transform");
    if (!pixman_image_set_filter(s.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(),
                                 static_cast<int>(params.size())))
        throw std::runtime_error("pixman refused the filter");
    pixman_image_set_repeat(s.get(), PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, s.get(), nullptr, d.get(), 0, 0, 0, 0, 0, 0, width, height);
    return dst;
}

}  // namespace

bool available() { return !failing; }
void set_failing_for_testing(bool f) { failing = f; }

QImage lanczos_resize_channels(const QImage& image, int width, int height) {
    if (failing) throw std::runtime_error("image library unavailable");
    if (image.isNull() || width <= 0 || height <= 0) throw std::runtime_error("nothing to resize");

    const QImage src = image.format() == QImage::Format_ARGB32_Premultiplied
                           ? image
                           : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (src.isNull()) throw std::runtime_error("out of memory");
    // The 2-D Lanczos-3 kernel is the product of two 1-D ones, so it is
    // applied as two passes, across then down: 2 x 6s taps per output pixel
    // instead of the (6s)^2 pixman spends on the product in one pass. An
    // axis that keeps its size needs no pass (its kernel is the identity),
    // and pixman must not get one: without a transform it sums the taps
    // unsigned and turns a negative lobe into a full 255.
    // The pass across stores 8 bits: a lobe that rings below 0 or above 255
    // there is cut off before the pass down (callers code their data).
    const QImage across = src.width() == width ? src : resize_axis(src, width, src.height(), true);
    return across.height() == height ? across : resize_axis(across, width, height, false);
}

QImage lanczos_resize(const QImage& image, int width, int height) {
    if (failing) throw std::runtime_error("image library unavailable");
    if (image.isNull() || width <= 0 || height <= 0) throw std::runtime_error("nothing to resize");
    QImage coded = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (coded.isNull()) throw std::runtime_error("out of memory");
    if (coded.size() == QSize(width, height)) return coded;  // nothing to filter
    // Coded, the lobes next to hard edges survive the 8-bit store between
    // the passes instead of being cut off there.
    for (int y = 0; y < coded.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(coded.scanLine(y));
        for (int x = 0; x < coded.width(); ++x) {
            const QRgb px = row[x];
            row[x] = qRgba(code_level(qRed(px)), code_level(qGreen(px)), code_level(qBlue(px)),
                           code_level(qAlpha(px)));
        }
    }
    QImage dst = lanczos_resize_channels(coded, width, height);
    // Back to levels. The negative lobes can push a colour channel above
    // its alpha, which is no valid premultiplied pixel; clamp so blending
    // stays sane.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(dst.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb px = row[x];
            const int a = level_within(qAlpha(px), 255);
            row[x] =
                qRgba(level_within(qRed(px), a), level_within(qGreen(px), a), level_within(qBlue(px), a), a);
        }
    }
    return dst;
}

}  // namespace imagelib
